#pragma once
// What the operating system tells about itself: folders, names, the program's path.
#include <cstdint>
#include <string>
#include <vector>

namespace tavik {

// The separator of path names; the settings and messages that speak of folders use it throughout.
// The one thing of the system's that the build chooses in a header: a constant is needed at compile time.
#ifdef _WIN32
inline constexpr char PathDelim = '\\';
// Windows' own calls take a slash for a backslash, and a job file may be written with either.
inline constexpr const char* PathDelims = "\\/";
#else
inline constexpr char PathDelim = '/';
inline constexpr const char* PathDelims = "/";
#endif
// Whether c separates the names of a path on this system.
constexpr bool IsPathDelim(char c) {
  for (const char* d = PathDelims; *d; ++d)
    if (c == *d) return true;
  return false;
}

enum class TSpecialFolder { UserAppData, CommonAppData };

// All-users data: $PROGRAMDATA, else /var/lib (Windows: the known folder ProgramData).
// Per-user data: $XDG_DATA_HOME, else $HOME/.local/share (Windows: $APPDATA, else the known folder
// RoamingAppData). No trailing separator; empty when nothing can be found.
std::string SpecialFolderOs(TSpecialFolder which);
// Where the all-users folder is, as a person is told it: "$PROGRAMDATA when set, else /var/lib"
// (Windows: "%ProgramData%, C:\ProgramData as Windows installs it").
std::string AllUsersFolderRule();
std::string LoginUserName();     // effective user's login name, may be empty
std::string HostComputerName();  // gethostname (Windows: the NetBIOS name), may be empty
std::string ExecutablePath();    // /proc/self/exe (Windows: the module's file name)
std::string TempFolderPath();    // $TMPDIR or /tmp (Windows: GetTempPath), with trailing separator
// The program's first act: every DLL loaded from now on (the delay-loaded ones at their first
// call, and whatever those load) comes from the system's own folder (Windows: System32 alone,
// never the program's folder, the working folder or PATH). POSIX: nothing to do, a program's
// libraries are found as its installation says.
void LoadLibrariesFromSystemOnly();
// The words of the program's command line after its name, in UTF-8 (Windows: from the wide
// command line, whatever the code page).
std::vector<std::string> ProgramArguments(int argc, char** argv);
unsigned long CurrentThreadId();
// The machine's memory in bytes; 0 when the system does not tell.
int64_t PhysicalMemoryBytes();
void DebugOutput(const std::string& text);  // standard error
// Hands the address to the desktop's default handler and returns at once, without waiting for
// the browser; false when the handler could not be started.
bool OpenWithDefaultHandler(const std::string& address);
// Standard error is the service manager's journal stream: JOURNAL_STREAM names the device and
// inode of standard error. A program started from a service but writing elsewhere is not.
bool StderrIsJournal();
// Standard error is a terminal (Windows: a console) where someone may read a run's lines as they come.
bool StderrIsTerminal();
// Writes each line of the text to standard error with the priority prefix the journal reads
// ("<3>" error, "<6>" information); does nothing outside the journal.
void JournalLine(const std::string& text, bool isError);
// The same with the journal's own priority: 3 error, 4 warning, 6 information.
void JournalLineAt(const std::string& text, int priority);
// A failure told on standard error: with the journal's error priority under the service manager,
// as a plain line elsewhere.
void ErrorToStderr(const std::string& text);
// The text with the user-info of every URL in it masked ("http://user:********@host/",
// "https://********@host/" for a token alone): a password in a monitoring address must reach no
// log, mail, journal or screen.
std::string MaskUrlSecrets(const std::string& text);
// The text as one line of printable bytes: line feed, carriage return and tab as \n, \r and \t,
// every other control byte as \xHH. A name or label from a disk can then neither forge a line
// nor send a terminal its own commands.
std::string EscapeControls(const std::string& text);
// Makes an absolute, lexically normal path of a relative one (no link resolution).
std::string ExpandFileName(const std::string& path);

}  // namespace tavik
