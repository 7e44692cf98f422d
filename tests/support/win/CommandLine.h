#pragma once
// Command lines for the programs the tests start on Windows.
#include <string>

namespace tavik::test::os {

// One argument as the C runtime's command-line parser reads it back.
inline std::wstring QuotedArgument(const std::wstring& arg) {
  std::wstring r = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    r.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    r += c;
  }
  r.append(slashes * 2, L'\\');
  return r + L"\"";
}

}  // namespace tavik::test::os
