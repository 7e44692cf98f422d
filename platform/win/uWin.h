#pragma once
// What the Windows side of the platform shares among its units: text is UTF-8 inside the
// program and UTF-16 at the system's calls.
#include <windows.h>

#include <string>

namespace tavik::win {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);
std::string Narrow(const wchar_t* utf16);
// The path as the file calls take it: backslashes, absolute, and in the \\?\ form (\\?\UNC\ for a
// share) when it is long enough that the old 260-character limit would cut it.
std::wstring FilePathW(const std::string& path);
// A path in the long form (\\?\ or \\?\UNC\), which the system takes as it stands, read as
// every other spelling is: doubled separators, "." and ".." resolved, never above the drive or
// share; the root keeps its separator.
std::wstring LongFormTidied(const std::wstring& path);
bool IsLongForm(const std::wstring& path);

// The source the program's events carry in the Application log.
inline constexpr const wchar_t* EventSource = L"TavikBackupCopy";
// The Event Log's type (EVENTLOG_*_TYPE) for a text of the journal's priority: errors (3 and
// above them), warnings (4) and notices (5, as information). False for information and below,
// which stay in the run log: a line for every file of a run would crowd out what the other
// services of the server have to say in the log they share.
bool EventLogType(int priority, unsigned short& type);
// Reports the text (one event, its lines kept, cut at what an event can hold) under
// EventSource; true when the Event Log took it, false when it was not for the Event Log or the
// system refused it.
bool ReportToEventLog(const std::string& text, int priority);

// Whether this process may act as an administrator: SYSTEM, or an administrator's elevated
// token (an administrator's token without elevation is not).
bool ProcessIsAdministrator();

// The owner of a kernel object (a mutex) when that is an account that is not trusted (neither
// the system's, nor Administrators, nor this process's own), as DOMAIN\name; "" otherwise. An
// owner that cannot be read is not trusted.
std::string UntrustedOwnerOf(HANDLE object);

// The security of what the program makes for the nightly task (its folders in the all-users data
// folder, the settings lock): Administrators and SYSTEM alone (and the account that made it, when
// that is no administrator), owned by Administrators where this account may say so.
class TAdminSecurity {
 public:
  enum class TKind { Folder, Object };
  explicit TAdminSecurity(TKind kind);
  ~TAdminSecurity();
  TAdminSecurity(const TAdminSecurity&) = delete;
  TAdminSecurity& operator=(const TAdminSecurity&) = delete;
  // nullptr when it could not be made: the caller then makes what it makes with the defaults.
  SECURITY_ATTRIBUTES* Attributes();

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace tavik::win
