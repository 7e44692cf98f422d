// The built TavikBackupCopy.exe at its front door, as the Task Scheduler or an administrator's
// console starts it: what a user who is not an administrator could put in its way (a DLL beside
// it, settings they can write, the settings' lock taken first), and Windows' own conventions (a
// job file saved by Notepad in any of its encodings, "/?"). Built and run for Windows only.
#include <windows.h>
// After windows.h, which they need first.
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>

#include "platform/uFiles.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TestSupport.h"

namespace tavik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The tests' names are UTF-8, as the program's are ("Süd"); a path made of a narrow name would
// read it in the ANSI code page.
std::wstring W(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// A file the build made, named as the Linux side of the build names it: under Wine the Linux
// machine's root is drive Z.
std::string Built(const char* path) {
  return path[0] == '/' ? std::string("Z:") + path : path;
}

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The owner and access list of path in SDDL ("O:BAD:P(A;OICI;FA;;;BA)..."), "" when unreadable.
std::string Security(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(W(path).c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS)
    return {};
  wchar_t* text = nullptr;
  std::string r;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    r = fs::path(text).string();
    LocalFree(text);
  }
  LocalFree(sd);
  return r;
}

// Gives path the owner and the access list an SDDL text names (either may be left out), as an
// account other than the program's might have left them.
void SetSecurity(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(W(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
      << sddl;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  SECURITY_INFORMATION what = (owner ? OWNER_SECURITY_INFORMATION : 0) |
                              (present ? DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION : 0);
  std::wstring name = W(path);
  const DWORD set = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
  LocalFree(sd);
  ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS)) << path << " " << sddl;
}

// A copy of the program in a folder of its own, its job file beside it, the all-users data
// folder and a source and a disk (a folder, allowed on the system disk) below the test's folder.
class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"bin", "programdata", "src", "disk"}) fs::create_directories(W(dir / f));
    fs::copy_file(W(Built(TAVIK_PROGRAM)), W(program));
  }
  // A job of one volume, V, from src\<sourceName> to disk\v.
  std::string Job(const std::string& sourceName = "", bool systemDiskAllowed = true) const {
    return std::string("[Main]\r\nSystemDiskAllowed=") + (systemDiskAllowed ? "1" : "0") +
           "\r\nMaxImageAgeHours=0\r\nIDPath=" + (dir / "disk") + "\r\nSource=" + (dir / "src") +
           (sourceName.empty() ? "" : "\\" + sourceName) + "\r\nDestination=" + (dir / "disk\\v") +
           "\r\nVolume=V\r\n";
  }
  void Image(const std::string& sourceName = "") const {
    const std::string folder = dir / ("src\\" + sourceName);
    fs::create_directories(W(folder));
    std::ofstream(fs::path(W(folder + "\\V-b001.spf")), std::ios::binary) << std::string(5000, 'f');
  }
  TProgramRun Run(std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
    TProgramLaunch launch;
    launch.program = program;
    launch.args = std::move(args);
    launch.workDir = dir.Path();
    launch.outPrefix = dir / "run";
    launch.env = {{"PROGRAMDATA", dir / "programdata"}, {"TZ", "UTC"}};
    launch.env.insert(launch.env.end(), env.begin(), env.end());
    launch.timeoutSeconds = 90;
    return RunProgram(launch);
  }
  std::string Settings() const { return dir / "programdata\\Tavik"; }
  // The run logs' lines, every account's log of the folder.
  std::string Logs() const {
    std::string r;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(W(dir / "programdata\\qorv\\TavikShadowCopy"), ec))
      if (e.path().extension() == ".log") r += ReadFile(e.path().string());
    return r;
  }

  TTempDir dir;
  const std::string program = dir / "bin\\TavikBackupCopy.exe";
  const std::string jobFile = dir / "bin\\TavikBackupCopy.ini";
};

// Windows' own DLLs that are not KnownDLLs, planted beside the program: the loader would take
// them before System32's for an ordinary import, and run them in the nightly task as SYSTEM.
// The program loads them at their first use, from System32 alone, so a run that hashes its copy
// runs the system's BCrypt. Wine takes its own DLL before one beside the program unless told to
// look there first, as Windows does; and Wine loads what its own DLLs need (WinHTTP and Schannel
// need CRYPT32, BCrypt among others) from beside the program whatever the program said, where
// Windows takes them from System32 as the DLL that needs them was: so the run uses BCrypt alone
// here, and the others are left to the import table's check (scripts/test-windows.sh).
TEST_F(WindowsProgram, APlantedDllBesideTheProgramIsNotLoaded) {
  const std::vector<std::string> dlls = {"bcrypt", "winhttp"};
  const char* overrides = std::getenv("WINEDLLOVERRIDES");
  if (UnderWine() && (!overrides || std::string(overrides).find("=n,b") == std::string::npos))
    GTEST_SKIP() << "Wine looks beside the program first only with WINEDLLOVERRIDES set as ctest sets it";
  for (const std::string& dll : dlls)
    fs::copy_file(W(Built(TAVIK_PLANTED_DLL)), W(dir / ("bin\\" + dll + ".dll")));
  Image();
  WriteFile(jobFile, Job());
  const TProgramRun run = Run({"-h"});
  EXPECT_EQ(run.status, 0) << run.output;
  for (const std::string& dll : dlls)
    EXPECT_FALSE(fs::exists(W(dir / ("bin\\" + dll + ".dll.loaded"))))
        << dll << ".dll beside the program ran";
  EXPECT_EQ(ReadFile(dir / "disk\\v\\V-b001.spf"), std::string(5000, 'f'));
  EXPECT_THAT(ReadFile(dir / "disk\\v\\SHA256SUMS"), HasSubstr("V-b001.spf"));
}

// A program copied rather than installed makes its folders in the all-users data folder as the
// installer leaves them: owned by Administrators, open to Administrators and SYSTEM alone, and
// nothing handed down from the all-users folder (which lets Users read and add). Wine keeps no
// owner or access list but its files' mode bits: there, the others' bits are what shows.
TEST_F(WindowsProgram, FoldersItMakesForTheTaskAreAdministratorsAlone) {
  Image();
  WriteFile(jobFile, Job());
  ASSERT_EQ(Run({"--set", "SiteID=S01"}).status, 0);
  ASSERT_EQ(Run({"-h"}).status, 0);
  for (const std::string folder : {"Tavik", "qorv", "qorv\\TavikShadowCopy"}) {
    const std::string security = Security(dir / ("programdata\\" + folder));
    if (UnderWine())
      EXPECT_THAT(security, Not(HasSubstr(";;;WD)"))) << folder;
    else
      EXPECT_EQ(security, "O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)") << folder;
  }
  // What is made elsewhere keeps what its folder hands down.
  EXPECT_THAT(Security(dir / "disk\\v"), Not(HasSubstr("D:P(")));
}

// Settings, or their folder, that another account could change steer nothing: a run says why in
// an error line and goes on with the defaults (so it labels the disk the settings would not have
// it label), and the commands that read or change them refuse.
TEST_F(WindowsProgram, SettingsAnotherAccountCouldChangeAreRefused) {
  struct TCase {
    const char* what;
    const char* folder;  // SDDL given to the settings folder ("" none)
    const char* file;    // and to the settings file
    const char* said;
    bool wineShows;  // Wine keeps neither owners nor rights beyond the mode bits' "Everyone"
  };
  const TCase cases[] = {
      {"folder writable by everyone", "D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;WD)", "",
       "Tavik is writable by other accounts (Everyone)", true},
      {"file writable by everyone", "", "D:(A;;FA;;;BA)(A;;FA;;;SY)(A;;0x1301bf;;;WD)",
       "TavikBackup.ini is writable by other accounts (Everyone)", true},
      {"file owned by Users", "", "O:BU", "TavikBackup.ini belongs to another account (BUILTIN\\Users)",
       false},
      {"folder whose rights Users may change", "D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;WD;;;BU)", "",
       "Tavik is writable by other accounts (BUILTIN\\Users)", false},
  };
  Image();
  WriteFile(jobFile, Job());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (UnderWine() && !c.wineShows) continue;
    fs::remove_all(W(dir / "programdata"));
    fs::remove_all(W(dir / "disk"));
    fs::create_directories(W(dir / "disk"));
    fs::create_directories(W(Settings()));
    const std::string settings = Settings() + "\\TavikBackup.ini";
    WriteFile(settings, "[Notifications]\r\nIDDisk=0\r\n[Email Settings]\r\nSiteID=Theirs\r\n");
    if (*c.folder) SetSecurity(Settings(), c.folder);
    if (*c.file) SetSecurity(settings, c.file);
    const TProgramRun run = Run({"-h"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(Logs(), HasSubstr(c.said));
    EXPECT_TRUE(fs::exists(W(dir / "disk\\ID.txt"))) << "the settings' IDDisk=0 was taken";
    const TProgramRun shown = Run({"--settings"});
    EXPECT_EQ(shown.status, 1);
    EXPECT_THAT(shown.err, HasSubstr(c.said));
    EXPECT_THAT(shown.out, Not(HasSubstr("Theirs")));
    EXPECT_EQ(Run({"--set", "SiteID=Mine"}).status, 1);
    EXPECT_THAT(ReadFile(settings), HasSubstr("SiteID=Theirs"));
  }
}

// The metrics file replaces a file as SYSTEM: its folder must be as much the administrators' as
// the settings, as Linux wants it root's.
TEST_F(WindowsProgram, AMetricsFolderOthersCanWriteIsRefused) {
  fs::create_directories(W(dir / "metrics"));
  SetSecurity(dir / "metrics", "D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;WD)");
  const TProgramRun run = Run({"--set", "MetricsFile=" + (dir / "metrics\\tavik.prom")});
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.err, HasSubstr("metrics is writable by other accounts (Everyone)"));
  SetSecurity(dir / "metrics", "D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;WD)");
  EXPECT_EQ(Run({"--set", "MetricsFile=" + (dir / "metrics\\tavik.prom")}).status, 0);
}

// Windows keeps no table of where disks are mounted, and the program reads none: a table naming
// the disk's folder as an empty mount point (as a C:\etc\fstab any user can make would, read as
// /etc/fstab) changes nothing. The disk is its volume: a folder of the system disk is refused
// whatever it holds unless SystemDiskAllowed=1 says it is used as the disk on purpose.
TEST_F(WindowsProgram, TheDiskIsItsVolumeNotAMountTable) {
  Image();
  WriteFile(jobFile, Job());
  WriteFile(dir / "fstab", "/dev/sdb1 " + (dir / "disk") + " ext4 defaults 0 2\n");
  const TProgramRun run = Run({"-h"}, {{"TAVIK_FSTAB", dir / "fstab"}});
  EXPECT_EQ(run.status, 0) << Logs();
  EXPECT_TRUE(fs::exists(W(dir / "disk\\v\\V-b001.spf"))) << Logs();
  ASSERT_TRUE(fs::exists(W(dir / "disk\\ID.txt")));

  char windows[MAX_PATH] = "";
  GetWindowsDirectoryA(windows, MAX_PATH);
  if (std::toupper(windows[0]) != std::toupper(dir.Path()[0]))
    GTEST_SKIP() << "the test's folder is not on the system disk " << windows;
  WriteFile(jobFile, Job("", false));
  fs::remove_all(W(dir / "programdata"));
  EXPECT_EQ(Run({"-h"}).status, 1);
  EXPECT_THAT(Logs(), HasSubstr("Backup disk not found at " + (dir / "disk") + ": it is on the system disk " +
                                std::string(1, windows[0]) + ":\\ (SystemDiskAllowed=1 allows that)"));
}

// The settings' lock, named as the program names it: a mutex in the global namespace named by
// the folder's name as Windows compares it.
std::wstring SettingsMutexName(const std::string& folder) {
  std::wstring name = W(folder);
  CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : name) {
    hash ^= static_cast<uint16_t>(c);
    hash *= 1099511628211ull;
  }
  wchar_t text[64];
  swprintf(text, 64, L"Global\\TavikFolderLock-%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// A save waits a bounded time for another to let go of the settings, and then says so, changing
// nothing; a lock that another account made first (anyone can work out its name) is not waited on
// at all. Before, --set waited without a word for as long as anyone held it.
TEST_F(WindowsProgram, SetEndsWithAMessageWhenTheSettingsLockIsHeldOrTaken) {
  fs::create_directories(W(Settings()));
  const std::string settings = Settings() + "\\TavikBackup.ini";
  WriteFile(settings, "[Email Settings]\r\nSiteID=Before\r\n");
  {
    const TFolderLock held(Settings());
    ASSERT_TRUE(held.Held());
    const TProgramRun run = Run({"--set", "SiteID=After"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.err, HasSubstr("The settings were not saved: another process has held the lock on " +
                                   Settings() + "\\ for 10 s and did not let go"));
    EXPECT_GE(run.seconds, 9.0);
  }
  EXPECT_THAT(ReadFile(settings), HasSubstr("SiteID=Before"));

  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BUD:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                   &sd, nullptr));
  SECURITY_ATTRIBUTES theirs{sizeof theirs, sd, FALSE};
  const HANDLE squatter = CreateMutexW(&theirs, FALSE, SettingsMutexName(Settings()).c_str());
  LocalFree(sd);
  ASSERT_TRUE(squatter);
  const TProgramRun run = Run({"--set", "SiteID=After"});
  CloseHandle(squatter);
  EXPECT_EQ(run.status, 1) << run.output;
  // Refused for whose it is, not after a wait.
  EXPECT_THAT(run.err, HasSubstr("is taken by another account (BUILTIN\\Users)"));
  EXPECT_THAT(ReadFile(settings), HasSubstr("SiteID=Before"));
  EXPECT_EQ(Run({"--set", "SiteID=After"}).status, 0);
  EXPECT_THAT(ReadFile(settings), HasSubstr("SiteID=After"));
}

// Text in another encoding, as Notepad writes it.
std::string Utf16(const std::string& utf8, bool bigEndian) {
  std::string r = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (wchar_t c : W(utf8)) {
    const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    r += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return r;
}
std::string Ansi(const std::string& utf8) {
  const std::wstring w = W(utf8);
  const int n =
      WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string r(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), r.data(), n, nullptr, nullptr);
  return r;
}

// The job file is written by hand, in whatever Notepad saves: UTF-8 with or without its mark,
// UTF-16 with its mark (either byte order), or the system's ANSI code page. Each names the source
// folder "Süd" that the run then finds and copies from.
TEST_F(WindowsProgram, AJobFileIsReadInEveryEncodingNotepadSaves) {
  const std::string sud =
      "S\xC3\xBC"
      "d";
  Image(sud);
  const std::string job = Job(sud);
  struct TCase {
    const char* encoding;
    std::string bytes;
  };
  const std::vector<TCase> cases = {
      {"UTF-8", job},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + job},
      {"UTF-16 little-endian", Utf16(job, false)},
      {"UTF-16 big-endian", Utf16(job, true)},
      {"ANSI", Ansi(job)},
  };
  ASSERT_NE(Ansi(job), job) << "the ANSI code page " << GetACP() << " writes \"Süd\" as UTF-8 does";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.encoding);
    fs::remove_all(W(dir / "disk"));
    fs::create_directories(W(dir / "disk"));
    WriteFile(jobFile, c.bytes);
    const TProgramRun run = Run({"-h"});
    EXPECT_EQ(run.status, 0) << Logs();
    EXPECT_EQ(ReadFile(dir / "disk\\v\\V-b001.spf"), std::string(5000, 'f'));
    const TProgramRun check = Run({"--check"});
    EXPECT_THAT(check.out, HasSubstr("Volume V: " + (dir / ("src\\" + sud)) + " -> " + (dir / "disk\\v")));
    EXPECT_THAT(check.out, Not(HasSubstr("unknown key")));
  }
}

// "/?" asks for the usage as Windows' own tools take it, wherever it stands; the usage speaks of
// this build: no window (no -s or -m), Windows' folders, the folder the run logs are in.
TEST_F(WindowsProgram, SlashQuestionMarkPrintsTheUsageOfThisBuild) {
  WriteFile(jobFile, Job());
  const TProgramRun help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const std::vector<std::string>& asked : {std::vector<std::string>{"/?"}, {"-h", "/?"}}) {
    const TProgramRun run = Run(asked);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.out, help.out);
  }
  EXPECT_FALSE(fs::exists(W(dir / "disk\\ID.txt"))) << "\"-h /?\" ran a backup";
  EXPECT_THAT(help.out, HasSubstr("Usage: TavikBackupCopy [-h | -P]\r\n"));
  EXPECT_THAT(help.out,
              HasSubstr("run logs               " + (dir / "programdata\\qorv\\TavikShadowCopy\\")));
  EXPECT_THAT(help.out, HasSubstr("--log"));
  EXPECT_THAT(help.out, HasSubstr("%ProgramData%"));
  for (const char* linux : {"-s  ", "-m  ", "/var/lib", "display", "links are followed"})
    EXPECT_THAT(help.out, Not(HasSubstr(linux)));
}

// The last run's log, whichever account ran it: the nightly task's (SYSTEM's) and a person's keep
// their own names in the same folder, and the one written last is the last run's.
TEST_F(WindowsProgram, LogPrintsTheLastRunsLogWhoeverRanIt) {
  Image();
  WriteFile(jobFile, Job());
  EXPECT_EQ(Run({"--log"}).status, 1) << "no run yet";
  ASSERT_EQ(Run({"-h"}).status, 0);
  const std::string folder = dir / "programdata\\qorv\\TavikShadowCopy\\";
  const TProgramRun mine = Run({"--log"});
  EXPECT_EQ(mine.status, 0) << mine.output;
  EXPECT_THAT(mine.out, ::testing::StartsWith("# " + folder + "TavikBackupCopy.exe-Log-"));
  EXPECT_THAT(mine.out, HasSubstr("\tFile copied " + (dir / "src\\V-b001.spf")));
  // The task's run, later: its log is the last run's.
  const std::string task = folder + "TavikBackupCopy.exe-Log-SYSTEM-SERVER01.log";
  WriteFile(task,
            "[01/01/27 01:30:00.000]\t1\tLog file created\r\n[01/01/27 01:30:00.001]\t0\tStart: night\r\n");
  SetMTime(task, 4102444800);  // 2100
  const TProgramRun theirs = Run({"--log"});
  EXPECT_EQ(theirs.status, 0);
  EXPECT_EQ(theirs.out, "# " + task +
                            "\r\n[01/01/27 01:30:00.000]\t1\tLog file created\r\n"
                            "[01/01/27 01:30:00.001]\t0\tStart: night\r\n");
  EXPECT_EQ(Run({"--log", "x"}).status, 2);
}

// A single quoted entry is split at its blank, as the job file's rules say (stored files rely
// on it), but the run's error lines and --check say what happened and how to quote it.
TEST_F(WindowsProgram, AQuotedValueSplitAtItsBlankIsSaidWithHowToQuoteIt) {
  const std::string folder =
      "Daten S\xC3\xBC"
      "d";
  Image(folder);
  std::string job = Job(folder);
  const std::string source = dir / ("src\\" + folder);
  job.replace(job.find("Source=") + 7, source.size(), "\"" + source + "\"");
  WriteFile(jobFile, job);
  const std::string said = "Source=\"" + source + "\" is read as 2 entries (\"" + (dir / "src\\Daten") +
                           "\", \"S\xC3\xBC"
                           "d\"): the quotes around a whole value are dropped before its list "
                           "is split at blanks and commas; to keep it one entry, write Source='\"" +
                           source + "\"'";
  const TProgramRun check = Run({"--check"});
  EXPECT_THAT(check.out, HasSubstr("  warning: " + said + "\r\n"));
  EXPECT_EQ(Run({"-h"}).status, 1);
  EXPECT_THAT(Logs(), HasSubstr("\t" + said + "\r\n"));

  job.replace(job.find("Source=") + 7, source.size() + 2, "'\"" + source + "\"'");
  WriteFile(jobFile, job);
  fs::remove_all(W(dir / "programdata"));
  EXPECT_EQ(Run({"-h"}).status, 0) << Logs();
  EXPECT_EQ(ReadFile(dir / "disk\\v\\V-b001.spf"), std::string(5000, 'f'));
}

// A source the system will not look at is said with the system's reason, not as "not found",
// which would send an administrator looking for a folder that is there: a share that refuses the
// nightly task's account says "Access is denied.". Wine serves no share and refuses no look as
// root, so here the reason is one Wine gives, for a name no folder can have.
TEST_F(WindowsProgram, AFolderTheSystemWillNotLookAtIsSaidWithItsReason) {
  std::string job = Job();
  const std::string source = dir / "src";
  job.replace(job.find("Source=") + 7, source.size(), source + "\\a?b");
  WriteFile(jobFile, job);
  EXPECT_EQ(Run({"-h"}).status, 1);
  EXPECT_THAT(Logs(), HasSubstr("\tSource Directory " + source + "\\a?b cannot be reached: "));
  EXPECT_THAT(Logs(), Not(HasSubstr("a?b not found")));
}

}  // namespace
}  // namespace tavik::test
