#include "platform/win/uWin.h"

#include <windows.h>

#include <vector>

namespace tavik::win {

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string Narrow(const wchar_t* utf16) {
  return utf16 ? Narrow(std::wstring(utf16)) : std::string();
}

bool IsLongForm(const std::wstring& path) {
  return path.rfind(L"\\\\?\\", 0) == 0;
}

// A doubled separator (a folder joined to a name with one more), a "." or a ".." is no name of
// any file in the long form, which the system passes on as it stands.
std::wstring LongFormTidied(const std::wstring& w) {
  const size_t start = w.rfind(L"\\\\?\\UNC\\", 0) == 0 ? 8 : 4;
  std::vector<std::wstring> parts;
  size_t fixed = 0;  // the drive or the share's server and name, which ".." keeps
  for (size_t at = start; at <= w.size();) {
    size_t end = w.find(L'\\', at);
    if (end == std::wstring::npos) end = w.size();
    std::wstring part = w.substr(at, end - at);
    if (part == L"..") {
      if (parts.size() > fixed) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(std::move(part));
      if (parts.size() == 1) fixed = start == 8 ? 2 : 1;
    }
    at = end + 1;
  }
  std::wstring r = w.substr(0, start);
  for (size_t i = 0; i < parts.size(); ++i) r += (i ? L"\\" : L"") + parts[i];
  // A drive's root keeps its separator, and so does a folder written with one at its end.
  if (parts.size() <= 1 || (w.back() == L'\\' && !parts.empty())) r += L'\\';
  return r;
}

std::wstring FilePathW(const std::string& path) {
  std::wstring w = Widen(path);
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  // Folders are created at up to 248 characters without the long form, files at up to 260; the
  // long form has no limit but takes no relative paths and no "." or "..", so it gets the full path.
  if (IsLongForm(w)) return LongFormTidied(w);
  if (w.size() < 248) return w;
  const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(got);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace tavik::win
