#include "platform/uOs.h"

#include <windows.h>

#include <cstdlib>

#include "platform/win/uWin.h"

namespace tavik::os {

void LocalTimeOf(std::time_t t, std::tm& parts, long& gmtOffsetSeconds) {
  localtime_s(&parts, &t);
  // The local fields read as if they were UTC, less the moment itself: the offset, daylight saving
  // included.
  std::tm copy = parts;
  gmtOffsetSeconds = static_cast<long>(_mkgmtime(&copy) - t);
}

namespace {
// The user's pattern ("dd/MM/yyyy", "HH:mm:ss"); SeparatorOf takes its first non-letter.
const char* LocaleFormat(LCTYPE what, std::string& keep) {
  wchar_t buf[128] = {};
  if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, what, buf, 128) <= 0) return nullptr;
  keep = win::Narrow(buf);
  return keep.c_str();
}
}  // namespace

const char* DateFormat() {
  static thread_local std::string keep;
  return LocaleFormat(LOCALE_SSHORTDATE, keep);
}

const char* TimeFormat() {
  static thread_local std::string keep;
  return LocaleFormat(LOCALE_STIMEFORMAT, keep);
}

bool AnsiTextToUtf8(const std::string& ansi, std::string& utf8) {
  if (ansi.size() > 0x7FFFFFFF) return false;
  const int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  if (n <= 0) return ansi.empty();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), n);
  utf8 = win::Narrow(wide);
  return true;
}

}  // namespace tavik::os
