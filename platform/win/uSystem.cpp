#include "platform/uSystem.h"

#include <windows.h>
// After windows.h, which the shell's headers need first.
#include <knownfolders.h>
#include <lmcons.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/uOs.h"
#include "platform/win/uWin.h"

namespace tavik {

namespace {
std::string EnvOr(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? win::Narrow(v) : std::string();
}

std::string KnownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  std::string r;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) r = win::Narrow(path);
  CoTaskMemFree(path);
  return r;
}

// A root ("C:\") keeps its separator.
std::string StripTrailing(std::string p) {
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}
}  // namespace

std::string SpecialFolderOs(TSpecialFolder which) {
  // The variables first: Windows sets both to the folders the shell gives, and a test (or an
  // administrator's service account) may point them elsewhere.
  const bool common = which == TSpecialFolder::CommonAppData;
  std::string p = EnvOr(common ? L"PROGRAMDATA" : L"APPDATA");
  if (p.empty()) p = KnownFolder(common ? FOLDERID_ProgramData : FOLDERID_RoamingAppData);
  if (p.empty()) return {};
  p = StripTrailing(p);
  if (p.size() > 260) p.resize(260);
  return p;
}

std::string AllUsersFolderRule() {
  return "%ProgramData%, C:\\ProgramData as Windows installs it";
}

std::string LoginUserName() {
  wchar_t buf[UNLEN + 1] = {};
  DWORD n = UNLEN + 1;
  return GetUserNameW(buf, &n) ? win::Narrow(buf) : std::string();
}

std::string HostComputerName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  return GetComputerNameW(buf, &n) ? win::Narrow(buf) : std::string();
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string TempFolderPath() {
  wchar_t buf[MAX_PATH + 2] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string t = n ? win::Narrow(buf) : std::string("C:\\Windows\\Temp\\");
  if (t.back() != PathDelim) t += PathDelim;
  return t;
}

unsigned long CurrentThreadId() {
  return GetCurrentThreadId();
}

int64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  return GlobalMemoryStatusEx(&m) ? static_cast<int64_t>(m.ullTotalPhys) : 0;
}

bool OpenWithDefaultHandler(const std::string& address) {
  // The shell returns once the handler has the address; it never waits for the browser.
  const auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", win::Widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return rc > 32;
}

// Windows has no journal on standard error; its Event Log is a service of its own.
bool StderrIsJournal() {
  return false;
}

void LoadLibrariesFromSystemOnly() {
  // Looked up rather than linked: Windows 7 has it only with its update KB2533623. A system
  // without it at least keeps the working folder out of the search.
  using TSetDirs = BOOL(WINAPI*)(DWORD);
  const auto setDirs = reinterpret_cast<TSetDirs>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (!setDirs || !setDirs(LOAD_LIBRARY_SEARCH_SYSTEM32)) SetDllDirectoryW(L"");
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // The narrow words are the ANSI code page's, which cannot hold every name a path may have.
  int n = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!words) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(win::Narrow(words[i]));
  LocalFree(words);
  return args;
}

bool StderrIsTerminal() {
  // A console answers for its mode; a file or pipe (a scheduler's capture) does not.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

namespace win {

bool EventLogType(int priority, unsigned short& type) {
  if (priority <= 3)
    type = EVENTLOG_ERROR_TYPE;
  else if (priority == 4)
    type = EVENTLOG_WARNING_TYPE;
  else if (priority == 5)
    type = EVENTLOG_INFORMATION_TYPE;
  else
    return false;
  return true;
}

bool ReportToEventLog(const std::string& text, int priority) {
  WORD type = 0;
  if (!EventLogType(priority, type)) return false;
  // Registered once for the process's life: the handle is a name, and costs nothing to keep.
  static const HANDLE source = RegisterEventSourceW(nullptr, EventSource);
  if (!source) return false;
  // An event's strings hold at most 31,839 characters.
  std::wstring message = Widen(text);
  if (message.size() > 31000) message.resize(31000);
  const wchar_t* strings[] = {message.c_str()};
  // The event's number is its kind, so a filter can pick a night's errors without reading them.
  const DWORD id = type == EVENTLOG_ERROR_TYPE ? 1 : type == EVENTLOG_WARNING_TYPE ? 2 : 3;
  return ReportEventW(source, type, 0, id, nullptr, 1, 0, strings, nullptr) != FALSE;
}

}  // namespace win

namespace os {

void SystemLogText(const std::string& text, int priority) {
  win::ReportToEventLog(text, priority);
}

}  // namespace os

std::string ExpandFileName(const std::string& path) {
  if (path.empty()) return path;
  // The long form is absolute already, and the C++ library reads "\\?" as a server's name.
  std::wstring w = win::Widen(path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  if (win::IsLongForm(w)) {
    w = win::LongFormTidied(w);
    if (w.back() == L'\\' && w.size() > 4 && w[w.size() - 2] != L':') w.pop_back();
    return win::Narrow(w);
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(w), ec);
  if (ec) return path;
  std::wstring r = abs.lexically_normal().wstring();
  // lexically_normal keeps a trailing separator as an empty last element; drop it unless root.
  if (r.size() > 3 && r.back() == L'\\') r.pop_back();
  return win::Narrow(r);
}

}  // namespace tavik
