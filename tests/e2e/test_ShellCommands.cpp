// The notification settings and the test mail from a shell, as an administrator on a server
// without a display meets them: the built program run with no display at all.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QorvLib/uQorvCrypt.h"
#include "QorvLib/uQorvFileCopier.h"
#include "QorvLib/uQorvFiles.h"
#include "core/uDiskIdentity.h"
#include "history/uHistory.h"
#include "notify/uNotifier.h"
#include "platform/uClock.h"
#include "platform/uFiles.h"
#include "platform/uIniFile.h"
#include "platform/uSystem.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SmtpServers.h"
#include "tests/support/TestSupport.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const char* const ProgramName = "TavikBackupCopy";

class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"bin", "work", "tmp", "source", "disk"}) fs::create_directories(root / d);
    program = root / "bin/" + ProgramName;
    fs::copy_file(TAVIK_PROGRAM, program);
    settingsFile = env.ProgramData() + "/Tavik/TavikBackup.ini";
  }

  test::TProgramRun Run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                        bool display = false) {
    test::TProgramLaunch launch;
    launch.program = program;
    launch.args = args;
    launch.workDir = root / "work";
    launch.outPrefix = root / ("run-" + std::to_string(++runs_));
    launch.env = {{"TMPDIR", root / "tmp"}, {"XDG_RUNTIME_DIR", std::nullopt}};
    if (display)
      launch.env.push_back({"QT_QPA_PLATFORM", "offscreen"});
    else
      launch.env.insert(
          launch.env.end(),
          {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}});
    launch.stdinText = std::move(input);
    return test::RunProgram(launch);
  }

  // A file as the dialog saves it, every key in it, none holding the value a case sets.
  void SaveBaseline() {
    TNotifier n;
    LoadSettings(n);
    n.SMTPServer = "old.example.org";
    n.SMTPPort = 25;
    n.SMTPFrom = "old@example.org";
    n.SiteDescription = "Old site";
    n.SiteID = "OLD";
    n.SMTPRequiresLogon = true;
    n.SMTPLogon = "olduser";
    n.SMTPPwd = "oldpwd";
    n.SMTPSecurity = 1;
    n.SMTPCAFile = caFile();
    n.SMTPFingerprint = std::string(64, 'a');
    n.ErrorEmails = n.DiskChangeEmails = n.LogEmails = n.BackupCompleteEmails = "old@example.org";
    n.MetricsFile = "/old/tavik.prom";
    n.PingURL = "http://old.example.org/ping";
    test::WriteFile(caFile(), "not read here\n");
    SaveSettings(n);
  }
  std::string caFile() const { return root / "relay.pem"; }

  std::vector<std::string> FileLines() const {
    std::vector<std::string> lines;
    const std::string text = test::ReadFile(settingsFile);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }

  test::TSealedEnv env;
  test::TTempDir root;
  std::string program;
  std::string settingsFile;

 private:
  int runs_ = 0;
};

struct TSetCase {
  std::string key;
  std::string value;   // as given on the command line
  std::string stored;  // the line's value in the file
  std::string shown;   // what --settings prints
};

// Every key the file holds, with a value the baseline does not have.
std::vector<TSetCase> EveryKey() {
  std::vector<TSetCase> cases = {
      {"SMTPServer", "mail.example.org", ScrambleText("mail.example.org", 414), "mail.example.org"},
      {"SMTPPort", "587", "587", "587"},
      {"SMTPFrom", "backup@example.org", "backup@example.org", "backup@example.org"},
      {"SiteDescription", "Main office", "Main office", "Main office"},
      {"SiteID", "S01", "S01", "S01"},
      {"SMTPLogon", "backup", ScrambleText("backup", 5439), "backup"},
      {"SMTPSecurity", "2", "2", "2"},
      {"SMTPFingerprint", std::string(64, 'B'), std::string(64, 'B'), std::string(64, 'B')},
      {"CreateDestFolder", "0", "0", "0"},
      {"IDDisk", "0", "0", "0"},
      {"ErrorEmails", "Ann <ann@example.org>; bob@example.org", "Ann <ann@example.org>; bob@example.org",
       "Ann <ann@example.org>; bob@example.org"},
      {"DiskChangeEmails", "disks@example.org", "disks@example.org", "disks@example.org"},
      {"LogEmails", "log@example.org", "log@example.org", "log@example.org"},
      {"BackupCompleteEmails", "office@example.org", "office@example.org", "office@example.org"},
      // A folder only root may write to, as --set now demands (nothing is written there).
      {"MetricsFile", "/var/lib/tavik.prom", "/var/lib/tavik.prom", "/var/lib/tavik.prom"},
      {"PingURL", "https://hc.example.org/ping/abc", "https://hc.example.org/ping/abc",
       "https://hc.example.org/ping/abc"},
      {"PingURL", "http://[::1]:8080/ping", "http://[::1]:8080/ping", "http://[::1]:8080/ping"},
      {"PingURL", "HTTPS://[2001:db8::192.0.2.1]/p?check=1", "HTTPS://[2001:db8::192.0.2.1]/p?check=1",
       "HTTPS://[2001:db8::192.0.2.1]/p?check=1"},
      {"PingURL", "", "", ""},  // no pings any more
  };
  for (const char* day : {"IDDiskMon", "IDDiskTue", "IDDiskWed", "IDDiskThur", "IDDiskFri"})
    cases.push_back({day, "0", "0", "0"});
  for (const char* day : {"IDDiskSat", "IDDiskSun"}) cases.push_back({day, "1", "1", "1"});
  for (const char* id :
       {"MondayID", "TuesdayID", "WednesdayID", "ThursdayID", "FridayID", "SaturdayID", "SundayID"})
    cases.push_back({id, "Disk7", "Disk7", "Disk7"});
  return cases;
}

TEST_F(ShellCommands, SetChangesExactlyTheKeyGivenAsTheDialogWouldStoreIt) {
  SaveBaseline();
  ::chmod(settingsFile.c_str(), 0640);
  for (const TSetCase& c : EveryKey()) {
    SCOPED_TRACE(c.key);
    std::vector<std::string> before = FileLines();
    const test::TProgramRun run = Run({"--set", c.key + "=" + c.value});
    ASSERT_EQ(run.status, 0) << run.output;
    // The same lines in the same order; only the key's own line changed.
    std::vector<std::string> after = FileLines();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i].rfind(c.key + "=", 0) == 0)
        EXPECT_EQ(after[i], c.key + "=" + c.stored);
      else
        EXPECT_EQ(after[i], before[i]);
    }
    EXPECT_THAT(Run({"--settings"}).out, HasSubstr("\n" + c.key + "=" + c.shown + "\n"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(settingsFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ShellCommands, APasswordComesOnlyFromStandardInputAndIsNeverShown) {
  SaveBaseline();
  const test::TProgramRun run = Run({"--set", "SMTPPwd=-"}, "n3w secret\n");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(FileLines(), ::testing::Contains("SMTPPwd=" + ScrambleText("n3w secret", 431)));
  TNotifier n;
  LoadSettings(n);
  EXPECT_EQ(n.SMTPPwd, "n3w secret");
  const test::TProgramRun shown = Run({"--settings"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_THAT(shown.out, HasSubstr("\nSMTPPwd=********\n"));
  EXPECT_THAT(shown.output, Not(HasSubstr("n3w")));
}

struct TFaultCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> input;
  const char* says;
};

void PrintTo(const TFaultCase& c, std::ostream* os) {
  *os << c.name;
}

class SetFaults : public ShellCommands, public ::testing::WithParamInterface<TFaultCase> {};

TEST_P(SetFaults, ChangeNothingAndNameTheFault) {
  const TFaultCase& c = GetParam();
  SaveBaseline();
  const std::string before = test::ReadFile(settingsFile);
  const test::TProgramRun run = Run(c.args, c.input);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.err, HasSubstr(c.says));
  EXPECT_THAT(run.err, HasSubstr("nothing was changed"));
  EXPECT_TRUE(test::ReadFile(settingsFile) == before) << "the settings file was changed";
  EXPECT_THAT(run.output, Not(HasSubstr("secret")));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Values, SetFaults, ::testing::Values(
    TFaultCase{"NothingToSet", {"--set"}, std::nullopt, "--set needs KEY=VALUE"},
    TFaultCase{"NoAssignment", {"--set", "SMTPPort"}, std::nullopt, "\"SMTPPort\" is no KEY=VALUE"},
    TFaultCase{"UnknownKey", {"--set", "SMTPHost=x"}, std::nullopt, "unknown setting \"SMTPHost\""},
    TFaultCase{"PortNoNumber", {"--set", "SMTPPort=abc"}, std::nullopt, "SMTPPort: \"abc\" is no port number"},
    TFaultCase{"PortTooLarge", {"--set", "SMTPPort=70000"}, std::nullopt, "SMTPPort: \"70000\""},
    TFaultCase{"SecurityUnknown", {"--set", "SMTPSecurity=3"}, std::nullopt, "SMTPSecurity: \"3\" must be 0"},
    TFaultCase{"SecurityWithALeadingZero", {"--set", "SMTPSecurity=01"}, std::nullopt,
               "SMTPSecurity: \"01\" must be 0"},
    TFaultCase{"TextNotUtf8", {"--set", "SiteDescription=Caf\xe9"}, std::nullopt,
               "SiteDescription: the value is not valid UTF-8"},
    TFaultCase{"DiskIdNotUtf8", {"--set", "MondayID=Disk\xc3"}, std::nullopt,
               "MondayID: the value is not valid UTF-8"},
    TFaultCase{"DiskIdTooLong", {"--set", "MondayID=" + std::string(2048, 'D')}, std::nullopt,
               "MondayID: the value is longer than 2047 bytes"},
    TFaultCase{"RecipientsWithoutAddress", {"--set", "ErrorEmails=nobody"}, std::nullopt,
               "ErrorEmails: \"nobody\" holds no mail address"},
    TFaultCase{"RecipientNotAnAddress", {"--set", "LogEmails=Ann <ann@x.org> carl"}, std::nullopt,
               "\"carl\" is not a mail address"},
    TFaultCase{"FlagNotZeroOrOne", {"--set", "IDDisk=yes"}, std::nullopt, "IDDisk: \"yes\" must be 0 or 1"},
    TFaultCase{"EmptyDiskId", {"--set", "MondayID="}, std::nullopt, "MondayID: a disk ID cannot be empty"},
    TFaultCase{"PingUrlNotOfTheWeb", {"--set", "PingURL=file:///etc/passwd"}, std::nullopt,
               "PingURL: \"file:///etc/passwd\" is no http:// or https:// URL"},
    TFaultCase{"PingUrlWithoutHost", {"--set", "PingURL=https://"}, std::nullopt, "is no http:// or https:// URL"},
    TFaultCase{"PingUrlUnclosedBracket", {"--set", "PingURL=http://[::1"}, std::nullopt,
               "PingURL: \"http://[::1\" is no http:// or https:// URL"},
    TFaultCase{"PingUrlUnclosedBracketOnStandardInput", {"--set", "PingURL=-"}, std::string("http://[::1/p\n"),
               "PingURL: \"http://[::1/p\" is no http:// or https:// URL"},
    TFaultCase{"PingUrlNoIpv6InBrackets", {"--set", "PingURL=http://[1.2.3.4]/p"}, std::nullopt,
               "is no http:// or https:// URL"},
    TFaultCase{"PingUrlTwoGaps", {"--set", "PingURL=http://[1::2::3]/p"}, std::nullopt,
               "is no http:// or https:// URL"},
    TFaultCase{"PingUrlNineGroups", {"--set", "PingURL=http://[1:2:3:4:5:6:7:8:9]/"}, std::nullopt,
               "is no http:// or https:// URL"},
    TFaultCase{"PingUrlAfterTheBracket", {"--set", "PingURL=http://[::1]8080/"}, std::nullopt,
               "is no http:// or https:// URL"},
    TFaultCase{"PingUrlPortTooLarge", {"--set", "PingURL=http://hc.example.org:65536/p"}, std::nullopt,
               "is no http:// or https:// URL"},
    TFaultCase{"PingUrlPortNoNumber", {"--set", "PingURL=http://hc.example.org:8o/p"}, std::nullopt,
               "is no http:// or https:// URL"},
    TFaultCase{"PingUrlHostWithAnAngle", {"--set", "PingURL=http://hc<example.org/p"}, std::nullopt,
               "is no http:// or https:// URL"},
    TFaultCase{"BadFingerprint", {"--set", "SMTPFingerprint=zz"}, std::nullopt, "is no SHA-256 fingerprint"},
    TFaultCase{"MissingCAFile", {"--set", "SMTPCAFile=/nonexistent/ca.pem"}, std::nullopt, "is no regular file"},
    TFaultCase{"PasswordOnTheCommandLine", {"--set", "SMTPPwd=secret"}, std::nullopt,
               "SMTPPwd is never taken from the command line"},
    TFaultCase{"PasswordPipeEmpty", {"--set", "SMTPPwd=-"}, std::string(), "no password on standard input"},
    // A good value before a bad one is not written either.
    TFaultCase{"GoodThenBad", {"--set", "SiteID=NEW", "SMTPPort=0"}, std::nullopt, "SMTPPort: \"0\""},
    TFaultCase{"TlsKeysWithPlainSmtp", {"--set", "SMTPSecurity=0"}, std::nullopt,
               "SMTPCAFile and SMTPFingerprint need SMTPSecurity=1 or 2"},
    TFaultCase{"LogonWithoutLogonSwitch", {"--set", "SMTPRequiresLogon=0", "SMTPLogon=bob"}, std::nullopt,
               "SMTPLogon and SMTPPwd are kept only with SMTPRequiresLogon=1"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// From nothing but the shell to a delivered report: the settings set with --set, the password
// through a pipe, then the scheduler's run.
TEST_F(ShellCommands, SettingsFromTheShellCarryARealRunsMail) {
  test::TAioSmtpServer server(test::TAioSmtpServer::TAccount{"backup", "p4ss word"});
  server.Start();
  test::WriteFile(root / "source/SRV_C_VOL-b001.spf", "full image");
  test::WriteFile(program + ".ini", "[Main]\nSystemDiskAllowed=1\nMaxImageAgeHours=0\nIDPath=" +
                                        root / "disk" + "\nSource=" + root / "source" +
                                        "\nDestination=" + root / "disk/vol1" + "\nVolume=SRV_C_VOL\n");
  const test::TProgramRun set =
      Run({"--set", "SMTPServer=127.0.0.1", "SMTPPort=" + std::to_string(server.Port()),
           "SMTPFrom=backup@example.org", "SiteID=S01", "SiteDescription=Office", "SMTPRequiresLogon=1",
           "SMTPLogon=backup", "IDDisk=0", "BackupCompleteEmails=office@example.org"});
  ASSERT_EQ(set.status, 0) << set.output;
  ASSERT_EQ(Run({"--set", "SMTPPwd=-"}, "p4ss word\n").status, 0);

  const test::TProgramRun run = Run({"-h"});

  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.err, IsEmpty());
  const std::vector<test::TReceivedMail> mails = server.Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_THAT(mails[0].rcptTos, ::testing::ElementsAre("office@example.org"));
  EXPECT_THAT(mails[0].raw, HasSubstr("[S01:Office] Backup Completed."));
}

TEST_F(ShellCommands, StatusAndHistoryTellTheRunsWithoutADisplay) {
  test::TProgramRun status = Run({"--status"});
  EXPECT_EQ(status.status, 4) << status.output;
  EXPECT_THAT(status.out, HasSubstr("No run recorded yet"));
  test::WriteFile(root / "source/SRV_C_VOL-b001.spf", "full image");
  test::WriteFile(root / "disk/ID.txt", "Disk1\r\n");
  test::WriteFile(program + ".ini", "[Main]\nSystemDiskAllowed=1\nMaxImageAgeHours=0\nIDPath=" +
                                        root / "disk" + "\nSource=" + root / "source" +
                                        "\nDestination=" + root / "disk/vol1" + "\nVolume=SRV_C_VOL\n");
  ASSERT_EQ(Run({"--set", "IDDisk=0"}).status, 0);
  ASSERT_EQ(Run({"-h"}).status, 0);
  fs::remove(root / "source/SRV_C_VOL-b001.spf");  // the imaging product stopped: an error line
  ASSERT_EQ(Run({"-h"}).status, 1);

  status = Run({"--status"});
  EXPECT_EQ(status.status, 1) << status.output;
  EXPECT_THAT(status.out,
              ::testing::AllOf(HasSubstr("Result:       errors, exit status 1"),
                               HasSubstr("  Error lines:  1\n    No full backup SRV_C_VOL*.spf found in " +
                                         root / "source" + ", nothing deleted or copied in ")));
  EXPECT_THAT(status.err, IsEmpty());
  const test::TProgramRun history = Run({"--history", "5"});
  EXPECT_EQ(history.status, 0) << history.output;
  EXPECT_THAT(history.out,
              ::testing::ContainsRegex("errors \\(1\\) +1 error line .*\n.*OK \\(0\\) +0 error lines"));
  EXPECT_EQ(Run({"--history", "none"}).status, 2);
}

TEST_F(ShellCommands, TestMailShowsTheDialogueWithTheLogonMasked) {
  test::TAioSmtpServer server(test::TAioSmtpServer::TAccount{"backup", "p4ss word"});
  server.Start();
  ASSERT_EQ(Run({"--set", "SMTPServer=127.0.0.1", "SMTPPort=" + std::to_string(server.Port()),
                 "SMTPFrom=backup@example.org", "SMTPRequiresLogon=1", "SMTPLogon=backup",
                 "ErrorEmails=errors@example.org"})
                .status,
            0);
  ASSERT_EQ(Run({"--set", "SMTPPwd=-"}, "p4ss word").status, 0);

  const test::TProgramRun toList = Run({"--test-mail"});
  const test::TProgramRun toOne = Run({"--test-mail", "ann@example.org"});

  EXPECT_EQ(toList.status, 0) << toList.output;
  EXPECT_EQ(toOne.status, 0) << toOne.output;
  const std::vector<test::TReceivedMail> mails = server.Messages();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_THAT(mails[0].rcptTos, ::testing::ElementsAre("errors@example.org"));
  EXPECT_THAT(mails[1].rcptTos, ::testing::ElementsAre("ann@example.org"));
  EXPECT_THAT(mails[1].raw, HasSubstr("Subject: [TAVIK] Test Message"));
  EXPECT_EQ(toOne.out, "Test mail sent to ann@example.org\n");
  // The dialogue, in both directions, with the logon's secrets replaced.
  for (const char* said :
       {"<- 220 ", "-> EHLO ", "-> AUTH ", "********", "<- 235 ", "-> MAIL FROM:<backup@example.org>",
        "-> RCPT TO:<ann@example.org>", "-> DATA", "<- 354 ", "lines of the mail)", "-> QUIT"})
    EXPECT_THAT(toOne.err, HasSubstr(said));
  // Neither the password nor its base64 forms (AUTH LOGIN's, AUTH PLAIN's).
  for (const char* secret : {"p4ss word", "cDRzcyB3b3Jk", "AGJhY2t1cAB", "YmFja3VwAHA0c3Mgd29yZA"})
    EXPECT_THAT(toOne.output, Not(HasSubstr(secret))) << secret;
  EXPECT_THAT(toOne.err, Not(HasSubstr("Test message from Kopra Agent"))) << "the mail's body is no dialogue";
}

TEST_F(ShellCommands, TestMailThatCannotGoSaysWhy) {
  test::TAioSmtpServer server;
  server.Start();
  const int port = server.Port();
  server.Stop();
  ASSERT_EQ(Run({"--set", "SMTPServer=127.0.0.1", "SMTPPort=" + std::to_string(port),
                 "SMTPFrom=backup@example.org"})
                .status,
            0);

  const test::TProgramRun refused = Run({"--test-mail", "ann@example.org"});
  const test::TProgramRun nobody = Run({"--test-mail"});
  const test::TProgramRun notAnAddress = Run({"--test-mail", "ann"});

  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_THAT(refused.err, HasSubstr("TavikBackupCopy: test mail not sent: "));
  EXPECT_THAT(refused.err, HasSubstr("127.0.0.1"));
  EXPECT_EQ(nobody.status, 1);
  EXPECT_THAT(nobody.err, HasSubstr("no recipient"));
  EXPECT_EQ(notAnAddress.status, 2);
}

// Everything below folder as it is on disk: each entry's kind, mode, size, modification time and
// content's hash (or a link's target), with the command runs' own output files left out.
std::map<std::string, std::string> Tree(const std::string& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string path = e.path().string();
    if (e.path().filename().string().rfind("run-", 0) == 0) continue;
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    std::string hex;
    int err = 0;
    if (S_ISLNK(st.st_mode))
      what += " -> " + fs::read_symlink(e.path()).string();
    else if (S_ISREG(st.st_mode) && TQorvFileCopier::FileSha256(path, hex, err))
      what += " sha256 " + hex;
    tree[path] = what;
  }
  return tree;
}

// What changed between two trees, a line an entry; empty when nothing did.
std::string TreeChanges(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string changes;
  for (const auto& [path, was] : before) {
    const auto now = after.find(path);
    if (now == after.end())
      changes += "removed " + path + "\n";
    else if (now->second != was)
      changes += "changed " + path + ": " + was + " -> " + now->second + "\n";
  }
  for (const auto& [path, is] : after)
    if (!before.count(path)) changes += "added " + path + ": " + is + "\n";
  return changes;
}

struct TCheckCase {
  const char* name;
  std::function<void(const std::string& root, std::string& job)> change;  // the demo setup made wrong
  int status;
  std::vector<std::string> shown;  // in the output, root written as "@"
};

void PrintTo(const TCheckCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckCases : public ShellCommands, public ::testing::WithParamInterface<TCheckCase> {};

// The demo setup: today's disk holds the previous chain of one volume, the source a newer one.
TEST_P(CheckCases, PlanAndStatusWithEverythingLeftAsItWas) {
  const TCheckCase& c = GetParam();
  test::TAioSmtpServer server;
  server.Start();
  TNotifier n;
  LoadSettings(n);
  n.SMTPServer = "127.0.0.1";
  n.SMTPPort = server.Port();
  n.SMTPFrom = "backup@example.org";
  n.SiteID = "S01";
  n.ErrorEmails = n.DiskChangeEmails = n.LogEmails = n.BackupCompleteEmails = "admin@example.org";
  n.IDDisk = n.IDDiskSat = n.IDDiskSun = true;  // every day checked
  SaveSettings(n);
  const std::string today = ScheduledID(n, WeekdayIndex(Now()));
  test::WriteFile(root / "disk/ID.txt", today + "\r\n");
  test::WriteFile(root / "source/SRV_C_VOL-b001.spf", "new full image");
  test::WriteFile(root / "source/SRV_C_VOL-b001_i001.spi", "new incremental");
  fs::create_directories(root / "disk/vol1");
  for (const char* old : {"SRV_C_VOL-a001.spf", "SRV_C_VOL-a001_i001.spi"}) {
    test::WriteFile(root / "disk/vol1/" + old, "older chain");
    test::SetMTime(root / "disk/vol1/" + old, static_cast<long long>(::time(nullptr)) - 86400);
  }
  // The older chain's manifest: a run would drop its entries as the chain goes, a check never.
  test::WriteFile(root / "disk/vol1/SHA256SUMS",
                  "7a7fb890a6c3db6db24ecf5e20e3dbd3ce2c84ab26c7b2815e3f44396fad8dd7  "
                  "SRV_C_VOL-a001.spf\n7a7fb890a6c3db6db24ecf5e20e3dbd3ce2c84ab26c7b2815e3f44396fad8dd7  "
                  "SRV_C_VOL-a001_i001.spi\n");
  std::string job = "[Main]\nSystemDiskAllowed=1\nMaxImageAgeHours=0\nIDPath=" + root / "disk" +
                    "\nSource=" + root / "source" + "\nDestination=" + root / "disk/vol1" +
                    "\nVolume=SRV_C_VOL\n";
  if (c.change) c.change(root.Path(), job);
  test::WriteFile(program + ".ini", job);
  const auto before = Tree(root.Path());
  const auto settingsBefore = Tree(env.Dir().Path());

  const test::TProgramRun check = Run({"--check"});

  EXPECT_EQ(check.status, c.status) << check.output;
  for (std::string line : c.shown) {
    for (size_t at; (at = line.find('@')) != std::string::npos;) line.replace(at, 1, root.Path());
    if (const size_t at = line.find('#'); at != std::string::npos) line.replace(at, 1, today);
    EXPECT_THAT(check.out, HasSubstr(line)) << check.output;
  }
  EXPECT_THAT(check.err, IsEmpty());
  EXPECT_EQ(TreeChanges(before, Tree(root.Path())), "")
      << "the check changed the disk, the source or the job";
  EXPECT_EQ(TreeChanges(settingsBefore, Tree(env.Dir().Path())), "")
      << "the check wrote a log, a history or the settings";
  EXPECT_THAT(server.Messages(), IsEmpty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Check, CheckCases, ::testing::Values(
    TCheckCase{"DemoSetup", nullptr, 0,
        {"Disk ID #: today's disk",
         "Volume SRV_C_VOL: @/source -> @/disk/vol1\n",
         "  would copy @/source/SRV_C_VOL-b001.spf -> @/disk/vol1 (14 bytes)\n"
         "  would delete @/disk/vol1/SRV_C_VOL-a001.spf (11 bytes)\n"
         "  would delete @/disk/vol1/SRV_C_VOL-a001_i001.spi (11 bytes)\n"
         "  would copy @/source/SRV_C_VOL-b001_i001.spi -> @/disk/vol1 (15 bytes)\n",
         "A run would delete 2 files (22 bytes) and copy 2 files (29 bytes); 0 error lines.\n"}},
    TCheckCase{"WrongDisk", [](const std::string& root, std::string&) {
                 test::WriteFile(root + "/disk/ID.txt", "Disk9\r\n"); }, 3,
        {"Disk ID INCORRRECT: ID = Disk9, Should be: #\n",
         "would copy @/source/SRV_C_VOL-b001.spf -> @/disk/vol1 (14 bytes)",
         "0 error lines; the disk in is not today's.\n"}},
    TCheckCase{"MissingSource", [](const std::string& root, std::string&) {
                 fs::remove_all(root + "/source"); }, 1,
        {"  error: Source Directory @/source not found\n",
         "A run would delete 0 files (0 bytes) and copy 0 files (0 bytes); 1 error line.\n"}},
    TCheckCase{"MissingDisk", [](const std::string& root, std::string& job) {
                 job = std::regex_replace(job, std::regex("IDPath=[^\n]*"), "IDPath=" + root + "/gone"); }, 1,
        {"  error: Backup disk not found at @/gone\n", "copy 0 files (0 bytes); 1 error line.\n"}},
    TCheckCase{"UnknownAndMissingKeys", [](const std::string& root, std::string& job) {
                 job = std::regex_replace(job, std::regex("Destination="), "Destinaton=");
                 WriteProfileString(SettingsFilePath(), "Email Settings", "SMTPColour", "blue");
                 (void)root; }, 1,
        {"  unknown key SMTPColour in [Email Settings]: no run reads it\n",
         "  unknown key Destinaton in [Main]: no run reads it\n",
         "  not set, a run takes the default: Destination\n",
         "  error: Volumne or Destination missing from ini file for source @/source\n"}},
    // A metrics file a run would skip and pings it would send: said, with no secret and no ping.
    TCheckCase{"Monitoring", [](const std::string& root, std::string&) {
                 WriteProfileString(SettingsFilePath(), "Monitoring", "MetricsFile", root + "/nowhere/tavik.prom");
                 WriteProfileString(SettingsFilePath(), "Monitoring", "PingURL", "http://u:S3cret@127.0.0.1:9/p");
                 WriteProfileString(SettingsFilePath(), "Monitoring", "PushgatewayURL", "ftp://127.0.0.1:9"); }, 0,
        {"  warning: a run would skip the metrics file: MetricsFile @/nowhere/tavik.prom: @/nowhere/: ",
         "  PingURL http://u:********", "127.0.0.1:9/p: at each run's start and end\n",
         "  warning: PushgatewayURL ftp://127.0.0.1:9 is no http:// or https:// URL: nothing is sent\n",
         "A run would delete 2 files (22 bytes) and copy 2 files (29 bytes); 0 error lines.\n"}},
    // Nothing saved yet: the folders reading the settings makes go again.
    TCheckCase{"FreshMachine", [](const std::string&, std::string&) {
                 fs::remove_all(std::getenv("PROGRAMDATA")); }, 0,
        {"A run would delete 2 files (22 bytes) and copy 2 files (29 bytes)"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The plan is the rotation's own: what --check lists is exactly what the run then deletes and
// copies, with a temporary copy left over, an older chain, a file cut short and a folder to make.
TEST_F(ShellCommands, ThePlanIsWhatTheRunThenDoes) {
  ASSERT_EQ(Run({"--set", "IDDisk=0", "CreateDestFolder=1"}).status, 0);
  for (const char* f : {"SRV_C_VOL-b001.spf", "SRV_C_VOL-b001_i001.spi", "SRV_C_VOL-b001_i002.spi",
                        "SRV_C_VOL-b001.md5", "SRV_D_VOL-b001.spf"})
    test::WriteFile(root / "source/" + f, std::string("content of ") + f);
  const std::string vol1 = root / "disk/vol1";
  fs::create_directories(vol1);
  for (const char* old : {"SRV_C_VOL-a001.spf", "SRV_C_VOL-a001_i001.spi"}) {
    test::WriteFile(vol1 + "/" + old, "older chain");
    test::SetMTime(vol1 + "/" + old, static_cast<long long>(::time(nullptr)) - 86400);
  }
  test::WriteFile(vol1 + "/SRV_C_VOL-b001_i001.spi", "cut");
  test::WriteFile(TQorvFileCopier::PartialPath(vol1 + "/SRV_C_VOL-b001.spf"), "half");
  test::WriteFile(program + ".ini",
                  "[Main]\nSystemDiskAllowed=1\nMaxImageAgeHours=0\nIDPath=" + root / "disk" +
                      "\nSource=" + root / "source" + "," + root / "source" + "\nDestination=" + vol1 + "," +
                      root / "disk/vol2" + "\nVolume=SRV_C_VOL,SRV_D_VOL\n");

  const test::TProgramRun check = Run({"--check"});
  ASSERT_EQ(check.status, 0) << check.output;
  std::multiset<std::string> planned, done;
  const std::regex deletion("  would delete (.*) \\(\\d+ bytes?\\)"),
      copy("  would copy (.*) \\(\\d+ bytes?\\)");
  std::smatch m;
  std::istringstream lines(check.out);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, m, deletion))
      planned.insert("delete " + m[1].str());
    else if (std::regex_match(line, m, copy))
      planned.insert("copy " + m[1].str());
  EXPECT_THAT(check.out, HasSubstr("  would create the folder " + root / "disk/vol2\n"));

  ASSERT_EQ(Run({"-h"}).status, 0);
  const std::string log = env.ProgramData() + "/qorv/TavikShadowCopy/" + ProgramName + "-Log-" +
                          LocalUserName() + "-" + LocalComputerName() + ".log";
  const std::regex deleted("(?:File|Temporary copy) deleted (.*)"), copied("File copied (.*) to (.*?)/?");
  for (const std::string& line : test::LogMessages(test::ReadFile(log)))
    if (std::regex_match(line, m, deleted))
      done.insert("delete " + m[1].str());
    else if (std::regex_match(line, m, copied))
      done.insert("copy " + m[1].str() + " -> " + m[2].str());
  EXPECT_EQ(planned, done);
  // 3 deletions (the temporary copy and the older chain), 5 copies (one the short file again).
  EXPECT_EQ(planned.size(), 8u) << check.out;
}

struct TRoomCase {
  const char* name;
  // Sizes of the source's files, and of the older chain of volume C already on the disk (0: none).
  uintmax_t cFull, cOlderFull, dFull, dIncremental;
  const char* error;  // the run's error line, "@" for the folder of the test, N for a number of bytes
};

void PrintTo(const TRoomCase& c, std::ostream* os) {
  *os << c.name;
}

class RoomCases : public ShellCommands, public ::testing::WithParamInterface<TRoomCase> {};

// A disk with room for each volume's chain alone but not for all of them: the check meets the
// second volume in the room the first would have left, after the deletions the run makes and in
// its order, and says what the run then says.
TEST_P(RoomCases, TheCheckFindsTheRoomTheRunWillMeet) {
  const TRoomCase& c = GetParam();
  test::TSmallDisk disk(root / "disk", "5m");
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  ASSERT_EQ(Run({"--set", "IDDisk=0", "CreateDestFolder=1"}).status, 0);
  // Sparse in the source, written whole on the disk.
  for (const auto& [name, size] : {std::pair{"SRV_C_VOL-b001.spf", c.cFull},
                                   {"SRV_D_VOL-b001.spf", c.dFull},
                                   {"SRV_D_VOL-b001_i001.spi", c.dIncremental}}) {
    test::WriteFile(root / "source/" + name, "");
    fs::resize_file(root / "source/" + name, size);
  }
  if (c.cOlderFull > 0) {
    fs::create_directories(root / "disk/c");
    test::WriteFile(root / "disk/c/SRV_C_VOL-a001.spf", std::string(c.cOlderFull, 'o'));
    test::SetMTime(root / "disk/c/SRV_C_VOL-a001.spf", static_cast<long long>(::time(nullptr)) - 86400);
  }
  test::WriteFile(program + ".ini", "[Main]\nSystemDiskAllowed=1\nMaxImageAgeHours=0\nIDPath=" +
                                        root / "disk" + "\nSource=" + root / "source" + "," +
                                        root / "source" + "\nDestination=" + root / "disk/c" + "," +
                                        root / "disk/d" + "\nVolume=SRV_C_VOL,SRV_D_VOL\n");
  // The free bytes the check counts and those the run finds differ by the file system's rounding.
  const auto shape = [](const std::string& line) {
    return std::regex_replace(line, std::regex("\\d+ bytes free"), "N bytes free");
  };
  std::string expected = c.error;
  for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, root.Path());

  const test::TProgramRun check = Run({"--check"});
  EXPECT_EQ(check.status, 1) << check.output;
  std::vector<std::string> errors;
  std::istringstream lines(check.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("  error: ", 0) == 0) errors.push_back(shape(line.substr(9)));
  EXPECT_THAT(errors, ::testing::ElementsAre(expected)) << check.out;
  EXPECT_THAT(check.out, HasSubstr("; 1 error line.\n"));

  const test::TProgramRun run = Run({"-h"});
  EXPECT_EQ(run.status, 1) << run.output;
  std::vector<std::string> logged;
  for (const std::string& line :
       test::LogMessages(test::ReadFile(env.ProgramData() + "/qorv/TavikShadowCopy/" + ProgramName + "-Log-" +
                                        LocalUserName() + "-" + LocalComputerName() + ".log")))
    logged.push_back(shape(line));
  EXPECT_THAT(logged, ::testing::Contains(expected));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Room, RoomCases, ::testing::Values(
    TRoomCase{"SecondFullImageDoesNotFit", 3'000'000, 0, 2'300'000, 0,
              "@/source/SRV_D_VOL-b001.spf (2300000 bytes) does not fit on @/disk/d: N bytes free, "
              "0 bytes held by the older chain; the older chain is kept"},
    // The second full image fits only in the room the first volume's older chain leaves behind
    // once the new one is in place; the incremental after it no longer does.
    TRoomCase{"IncrementalDoesNotFitAfterTheDeletions", 2'000'000, 1'500'000, 3'000'000, 500'000,
              "Error: Error copying @/source/SRV_D_VOL-b001_i001.spi to @/disk/d/SRV_D_VOL-b001_i001.spi: "
              "No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A disk named from the shell before its first night, as a run would label it; a folder of the
// system disk is no disk unless the job says it is one on purpose.
TEST_F(ShellCommands, LabelWritesTheIdentityFileAsARunWould) {
  const std::string job = "[Main]\nIDPath=" + root / "disk" + "\nSource=" + root / "source" +
                          "\nDestination=" + root / "disk/vol1" + "\nVolume=SRV_C_VOL\n";
  test::WriteFile(program + ".ini", job);
  struct stat folder {
  }, system{};
  ASSERT_EQ(::stat((root / "disk").c_str(), &folder), 0);
  ASSERT_EQ(::stat("/", &system), 0);
  if (folder.st_dev == system.st_dev) {
    const test::TProgramRun refused = Run({"--label", "Disk1"});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_THAT(refused.err, HasSubstr("Backup disk not found at " + root / "disk" +
                                       ": it is on the system disk and holds no ID.txt"));
    EXPECT_FALSE(fs::exists(root / "disk/ID.txt"));
    const test::TProgramRun check = Run({"--check"});
    EXPECT_EQ(check.status, 1) << check.output;
    EXPECT_THAT(check.out,
                HasSubstr("error: Backup disk not found at " + root / "disk" + ": it is on the system disk"));
  }
  test::WriteFile(program + ".ini", "[Main]\nSystemDiskAllowed=1\n" + job.substr(7));
  // Nothing a later run would refuse to read, or no schedule could hold.
  for (const auto& [wrong, says] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--label"}, "--label takes one disk ID"},
           {{"--label", "A", "B"}, "--label takes one disk ID"},
           {{"--label", " Disk1"}, "a disk ID has no leading or trailing blank"},
           {{"--label", "Disk\n1"}, "a disk ID holds a control character"},
           {{"--label", std::string(2048, 'D')}, "a disk ID is longer than 2047 bytes"},
           {{"--label", std::string(70000, 'D')}, "a disk ID is longer than 2047 bytes"},
           {{"--label", "Disk\xff"}, "a disk ID is not valid UTF-8"},
           {{"--label", "Disk\xed\xa0\x80"}, "a disk ID is not valid UTF-8"}}) {
    const test::TProgramRun refused = Run(wrong);
    EXPECT_EQ(refused.status, 2) << says;
    EXPECT_THAT(refused.err, HasSubstr(says + "; nothing was changed"));
  }
  EXPECT_FALSE(fs::exists(root / "disk/ID.txt"));

  const test::TProgramRun labelled = Run({"--label", "Disk1"});
  EXPECT_EQ(labelled.status, 0) << labelled.output;
  const std::string id = test::ReadFile(root / "disk/ID.txt");
  EXPECT_THAT(id, ::testing::StartsWith("Disk1\r\n"));
  EXPECT_THAT(id,
              ::testing::EndsWith("\r\n*** DO NOT DELETE UNLESS YOU WANT TO CHANGE THE DISK LABEL ***\r\n"));
  EXPECT_EQ(Run({"--label", "Disk1"}).status, 0) << "the same label again changes nothing";
  const test::TProgramRun other = Run({"--label", "Disk2"});
  EXPECT_EQ(other.status, 1);
  EXPECT_THAT(other.err, HasSubstr("labels the disk Disk1; delete it first"));
  EXPECT_EQ(test::ReadFile(root / "disk/ID.txt"), id);

  // The longest ID taken is read back whole.
  fs::remove(root / "disk/ID.txt");
  const std::string longest(2047, 'D');
  ASSERT_EQ(Run({"--label", longest}).status, 0);
  const test::TProgramRun again = Run({"--label", longest});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr(" is labelled " + longest + " already"));
}

// One call of a form the usage prints, as a user types it, and what it must answer.
struct TFormCall {
  std::vector<std::string> args;
  int status;
  ::testing::Matcher<std::string> out = ::testing::_;
  // For a JSON answer: a Python expression over the document d that holds for this call.
  const char* json = nullptr;
};

// Every form that --help prints works as the README shows it, through the built program; the
// usage's own lines are this table, so a form printed without a row here (or a row the usage no
// longer prints) fails. A word after a command is the command's: it takes it or refuses it, and a
// refused line runs nothing.
TEST_F(ShellCommands, EveryFormTheUsagePrintsAnswersAsItSays) {
  test::TAioSmtpServer server;
  server.Start();
  ASSERT_EQ(Run({"--set", "SMTPServer=127.0.0.1", "SMTPPort=" + std::to_string(server.Port()),
                 "SMTPFrom=backup@example.org", "ErrorEmails=errors@example.org", "IDDisk=0"})
                .status,
            0);
  test::WriteFile(root / "source/SRV_C_VOL-b001.spf", "full image");
  test::WriteFile(root / "source/SRV_C_VOL-b001-i001.spi", "incremental");
  test::WriteFile(root / "disk/ID.txt", "Disk1\r\n");
  test::WriteFile(program + ".ini", "[Main]\nSystemDiskAllowed=1\nMaxImageAgeHours=0\nIDPath=" +
                                        root / "disk" + "\nSource=" + root / "source" +
                                        "\nDestination=" + root / "disk/vol1" + "\nVolume=SRV_C_VOL\n");
  ASSERT_EQ(Run({"-h"}).status, 0) << "a night for --status, --history and --verify to tell";

  // In the usage's order: the night of the first row is one that --status and --history then tell.
  const std::vector<std::pair<std::string, std::vector<TFormCall>>> forms = {
      {"[-h | -s | -P] [-m]", {{{"-P"}, 0, IsEmpty()}, {{"-h", "-m"}, 0}}},
      {"--help", {{{"--help"}, 0, HasSubstr("Usage: TavikBackupCopy")}, {{"--help", "me"}, 2, IsEmpty()}}},
      {"--version",
       {{{"--version"}, 0, ::testing::StartsWith("TavikBackupCopy ")}, {{"--version", "-h"}, 2}}},
      {"--settings",
       {{{"--settings"}, 0, HasSubstr("SMTPServer=127.0.0.1\n")}, {{"--settings", "--json"}, 2}}},
      {"--set KEY=VALUE ...",
       {{{"--set", "SiteID=S02", "SiteDescription=Branch office"}, 0},
        {{"--set", "--json"}, 2},
        {{"--set"}, 2}}},
      {"--test-mail [ADDRESS]",
       {{{"--test-mail"}, 0},
        {{"--test-mail", "ann@example.org"}, 0, "Test mail sent to ann@example.org\n"},
        {{"--test-mail", "ann@example.org", "-h"}, 2}}},
      {"--status [--json]",
       {{{"--status"}, 0, HasSubstr("Result:       OK")},
        {{"--status", "--json"},
         0,
         ::testing::_,
         "d['exit_status'] == 0 and d['last_run']['result'] == 'OK'"},
        {{"--status", "3"}, 2},
        {{"--status", "--json", "--json"}, 2}}},
      {"--history [N] [--json]",
       {{{"--history"}, 0, HasSubstr("OK (0)")},
        {{"--history", "3"}, 0, HasSubstr("OK (0)")},
        {{"--history", "--json"}, 0, ::testing::_, "len(d['runs']) == 2"},
        {{"--history", "3", "--json"}, 0, ::testing::_, "len(d['runs']) == 2"},
        {{"--history", "--json", "1"}, 0, ::testing::_, "len(d['runs']) == 1"},
        {{"--history", "0"}, 2},
        {{"--history", "3", "-h"}, 2}}},
      {"--check",
       {{{"--check"}, 0, HasSubstr("0 error lines")}, {{"--check", "--json"}, 2}, {{"--check", "-h"}, 2}}},
      {"--label ID", {{{"--label", "Disk1"}, 0}, {{"--label"}, 2}, {{"--label", "Disk1", "-h"}, 2}}},
      {"--verify", {{{"--verify"}, 0, HasSubstr("2 files")}, {{"--verify", "-h"}, 2}}},
      {"--forget volume NAME | disk ID",
       {{{"--forget", "volume", "SRV_E_VOL"}, 2},
        {{"--forget", "disk", "Disk1"}, 1},
        {{"--forget", "volume"}, 2},
        {{"--forget", "volume", "SRV_C_VOL", "-h"}, 2}}},
      {"--verify-due",
       {{{"--verify-due"}, 1, HasSubstr("Not due: Disk1 was read back 0 days ago")},
        {{"--verify-due", "-h"}, 2}}},
      {"--log", {{{"--log"}, 0, HasSubstr("*** Done ***")}, {{"--log", "-h"}, 2}}},
  };

  const test::TProgramRun help = Run({"--help"});
  ASSERT_EQ(help.status, 0) << help.output;
  std::set<std::string> printed, tabled;
  const std::regex usage("(?:Usage:| +) TavikBackupCopy (.*)");
  std::smatch m;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, m, usage)) printed.insert(m[1].str());
  for (const auto& [form, calls] : forms) tabled.insert(form);
  EXPECT_EQ(printed, tabled) << help.out;

  int nights = 1;
  for (const auto& [form, calls] : forms) {
    for (const TFormCall& call : calls) {
      std::string said = "TavikBackupCopy";
      for (const std::string& a : call.args) said += " " + a;
      SCOPED_TRACE(said);
      const test::TProgramRun run = Run(call.args);
      EXPECT_EQ(run.status, call.status) << run.output;
      EXPECT_THAT(run.out, call.out);
      if (call.status == 2) {
        EXPECT_THAT(run.err, HasSubstr("TavikBackupCopy: ")) << "a refusal says why";
      }
      if (call.json) {
        EXPECT_EQ(test::PythonReads(run.out, {std::string("bool(") + call.json + ")"}, root.Path()),
                  std::vector<std::string>{"true"})
            << run.out;
      }
      if (call.status == 0 && call.args[0] == "-h") ++nights;
    }
  }
  // No refused line ran a night, not even one with -h among its words.
  const test::TProgramRun history = Run({"--history", "--json"});
  EXPECT_EQ(test::PythonReads(history.out, {"len(d['runs'])"}, root.Path()),
            std::vector<std::string>{std::to_string(nights)});
}

// The daily read-back timer reads back the disk in when its last read-back began a week or more
// ago, or never: the disk is found as --verify finds it, by its ID or, unlabelled, by where it is.
TEST_F(ShellCommands, VerifyDueTellsWhetherTheDiskInWasReadBackWithinAWeek) {
  test::WriteFile(root / "source/SRV_C_VOL-b001.spf", "full image");
  test::WriteFile(root / "disk/ID.txt", "Disk1\r\n");
  test::WriteFile(program + ".ini", "[Main]\nSystemDiskAllowed=1\nIDPath=" + root / "disk" +
                                        "\nSource=" + root / "source" +
                                        "\nDestination=" + root / "disk/vol1" + "\nVolume=SRV_C_VOL\n");
  test::TProgramRun due = Run({"--verify-due"});
  EXPECT_EQ(due.status, 0) << due.output;
  EXPECT_EQ(due.out, "Due: Disk1 was never read back\n");

  fs::create_directories(fs::path(HistoryFilePath()).parent_path());
  const auto readBack = [&](const std::string& disk, int daysAgo) {
    THistory history;
    THistoryVerification v;
    v.disk = disk;
    v.start = Now() - std::chrono::hours(24 * daysAgo);
    v.end = v.start + std::chrono::minutes(5);
    history.RecordVerification(v);
  };
  readBack("Disk2", 1);  // another disk's read-back leaves this one due
  due = Run({"--verify-due"});
  EXPECT_EQ(due.status, 0) << due.output;
  readBack("disk1", 8);
  due = Run({"--verify-due"});
  EXPECT_EQ(due.status, 0) << due.output;
  EXPECT_THAT(due.out, ::testing::StartsWith("Due: Disk1 was last read back 8 days ago ("));
  readBack("Disk1", 1);
  due = Run({"--verify-due"});
  EXPECT_EQ(due.status, 1) << due.output;
  EXPECT_THAT(due.out, ::testing::StartsWith("Not due: Disk1 was read back 1 day ago ("));

  // An unlabelled disk is known by where it was found, as its read-back recorded it.
  fs::remove(root / "disk/ID.txt");
  due = Run({"--verify-due"});
  EXPECT_EQ(due.status, 0) << due.output;
  EXPECT_THAT(due.out, HasSubstr(" was never read back"));

  // No disk in: nothing to read back, the timer's run is skipped.
  fs::remove_all(root / "disk");
  due = Run({"--verify-due"});
  EXPECT_EQ(due.status, 1) << due.output;
  EXPECT_THAT(due.out, ::testing::StartsWith("Not due: "));
}

// A volume left out of the job file, or a disk gone from the rotation, is forgotten on request: its
// rows leave the history (the runs stay for a volume) and its series the metrics file, so no alert
// stands for it for ever. A name the history does not hold is refused, changing nothing.
TEST_F(ShellCommands, ForgetDropsAVolumeOrADiskFromTheHistoryAndTheMetrics) {
  fs::create_directories(root / "metrics");
  const std::string metrics = root / "metrics/tavik.prom";
  ASSERT_EQ(Run({"--set", "MetricsFile=" + metrics, "IDDisk=0"}).status, 0);
  test::WriteFile(root / "source/SRV_C_VOL-b001.spf", "full image C");
  test::WriteFile(root / "source/SRV_D_VOL-b001.spf", "full image D");
  const auto night = [&](const std::string& disk) {
    test::WriteFile(root / "disk/ID.txt", disk + "\r\n");
    test::WriteFile(program + ".ini",
                    "[Main]\nSystemDiskAllowed=1\nMaxImageAgeHours=0\nIDPath=" + root / "disk" +
                        "\nSource=" + root / "source," + root / "source" +
                        "\nDestination=" + root / "disk/c," + root / "disk/d\nVolume=SRV_C_VOL,SRV_D_VOL\n");
    const test::TProgramRun run = Run({"-h"});
    ASSERT_EQ(run.status, 0) << run.output;
  };
  night("Disk1");
  night("Disk2");
  ASSERT_THAT(test::ReadFile(metrics), HasSubstr("volume=\"SRV_D_VOL\""));
  ASSERT_THAT(test::ReadFile(metrics), HasSubstr("disk=\"Disk1\""));

  const std::string before = test::ReadFile(HistoryFilePath());
  for (const std::vector<std::string>& refused :
       std::vector<std::vector<std::string>>{{"--forget", "volume", "SRV_E_VOL"},
                                             {"--forget", "disk", "Disk9"},
                                             {"--forget", "SRV_D_VOL"},
                                             {"--forget", "volume", "SRV_D_VOL", "-h"}}) {
    const test::TProgramRun run = Run(refused);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_THAT(run.err, HasSubstr("nothing was changed"));
  }
  EXPECT_EQ(test::ReadFile(HistoryFilePath()), before);
  const test::TProgramRun lastDisk = Run({"--forget", "disk", "disk2"});
  EXPECT_EQ(lastDisk.status, 1) << "the disk in now is not forgotten";
  EXPECT_THAT(lastDisk.err, HasSubstr("is the disk the last run found"));

  test::TProgramRun run = Run({"--forget", "volume", "SRV_D_VOL"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.out, "Forgot volume SRV_D_VOL (2 history rows)\n");
  EXPECT_THAT(test::ReadFile(metrics), Not(HasSubstr("SRV_D_VOL")));
  EXPECT_THAT(test::ReadFile(metrics), HasSubstr("volume=\"SRV_C_VOL\""));
  run = Run({"--history", "--json"});
  EXPECT_EQ(test::PythonReads(run.out, {"len(d['runs'])"}, root.Path()), std::vector<std::string>{"2"})
      << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("SRV_D_VOL")));
  EXPECT_THAT(Run({"--status"}).out, Not(HasSubstr("SRV_D_VOL")));

  run = Run({"--forget", "disk", "DISK1"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(test::ReadFile(metrics), Not(HasSubstr("Disk1")));
  EXPECT_THAT(Run({"--status"}).out, Not(HasSubstr("Disk1")));
  run = Run({"--history", "--json"});
  EXPECT_EQ(test::PythonReads(run.out, {"len(d['runs'])"}, root.Path()), std::vector<std::string>{"1"})
      << run.out;
}

// A save waits a bounded time for another to let go of the settings (a --set, the dialog), and then
// says so and changes nothing, instead of waiting without a word for as long as anyone holds them.
TEST_F(ShellCommands, SetEndsWithAMessageWhileAnotherHoldsTheSettings) {
  SaveBaseline();
  const std::string before = test::ReadFile(settingsFile);
  const std::string folder = env.ProgramData() + "/Tavik/";
  const TFolderLock held(folder);
  ASSERT_TRUE(held.Held());
  const test::TProgramRun run = Run({"--set", "SiteID=NEW"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.err, HasSubstr("The settings were not saved: another process has held the lock on " +
                                 folder + " for 10 s and did not let go"));
  EXPECT_GE(run.seconds, 9.0);
  EXPECT_EQ(test::ReadFile(settingsFile), before);
}

}  // namespace
}  // namespace tavik
