// "--set" and "--settings" where another account shares the machine: saves that take turns,
// values that come back as stored, addresses whose secrets stay off screens and command lines,
// and a metrics file only root decides the place of.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <sstream>

#include "commands/uCheck.h"
#include "commands/uSettingsCommands.h"
#include "core/uExitStatus.h"
#include "history/uHistory.h"
#include "notify/uNotifier.h"
#include "platform/uFiles.h"
#include "platform/uIniFile.h"
#include "tests/support/TestSupport.h"

namespace tavik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct TResult {
  int status;
  std::string out, err;
};

TResult Set(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int status = SetSettingsCommand(args, {in, out, err});
  return {status, out.str(), err.str()};
}

std::string Shown() {
  std::istringstream in;
  std::ostringstream out, err;
  PrintSettingsCommand({in, out, err});
  return out.str();
}

// Seven saves at once, each of one weekday's disk: every one reported saved must be in the file.
TEST(SetSettings, SavesAtTheSameTimeLoseNoChange) {
#ifdef _WIN32
  GTEST_SKIP() << "the saves that race are forked children, which Windows cannot make";
#else
  test::TSealedEnv env;
  const char* const keys[] = {"MondayID", "TuesdayID",  "WednesdayID", "ThursdayID",
                              "FridayID", "SaturdayID", "SundayID"};
  for (int round = 0; round < 3; ++round) {
    const std::string disk = "R" + std::to_string(round);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (const char* key : keys) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        char byte;
        (void)::read(go[0], &byte, 1);  // all start together
        ::_exit(Set({std::string(key) + "=" + disk}).status);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ExitOk);
    }
    for (const char* key : keys)
      EXPECT_EQ(ReadProfileString(SettingsFilePath(), "Notifications", key, ""), disk)
          << key << " round " << round;
  }
#endif
}

TEST(SetSettings, AValueLongerThanReadersTakeBackIsRefused) {
  test::TSealedEnv env;
  ASSERT_EQ(Set({"SiteID=S01"}).status, ExitOk);
  const TResult r = Set({"SiteDescription=" + std::string(120000, 'x')});
  EXPECT_EQ(r.status, ExitUsage);
  EXPECT_THAT(r.err, HasSubstr("SiteDescription: the value is longer than 2047 bytes"));
  EXPECT_EQ(ReadProfileString(SettingsFilePath(), "Email Settings", "SiteDescription", "?"), "");
}

// A monitoring address may carry an account: it comes from standard input only, and nothing the
// program prints shows its password.
TEST(SetSettings, APingUrlWithAPasswordComesFromStandardInputAndIsShownMasked) {
  test::TSealedEnv env;
  const std::string url = "https://monitor:S3cretPw@hc.example.org/ping/abc";
  TResult r = Set({"PingURL=" + url});
  EXPECT_EQ(r.status, ExitUsage);
  EXPECT_THAT(r.err, AllOf(HasSubstr("PingURL=-"), Not(HasSubstr("S3cretPw"))));
  r = Set({"PingURL=-"}, "https://monitor:S3cretPw@bad host/\n");
  EXPECT_EQ(r.status, ExitUsage);
  EXPECT_THAT(r.err, Not(HasSubstr("S3cretPw")));
  EXPECT_FALSE(std::filesystem::exists(SettingsFilePath()));

  r = Set({"PingURL=-", "SiteID=S02"}, url + "\n");
  EXPECT_EQ(r.status, ExitOk) << r.err;
  TNotifier n;
  LoadSettings(n);
  EXPECT_EQ(n.PingURL, url);
  EXPECT_EQ(n.SiteID, "S02");
  const std::string shown = Shown();
  EXPECT_THAT(shown, AllOf(HasSubstr("PingURL=https://monitor:********@hc.example.org/ping/abc\n"),
                           Not(HasSubstr("S3cretPw"))));
  // One without an account is taken from the command line as before.
  EXPECT_EQ(Set({"PingURL=https://hc.example.org/ping/abc"}).status, ExitOk);
}

// The service account may own the settings, and a root run writes the metrics: only a place root
// decides is taken.
TEST(SetSettings, AMetricsFileIsTakenOnlyWhereOnlyRootDecides) {
#ifdef _WIN32
  GTEST_SKIP() << "who decides a place is told by POSIX owners and mode bits";
#else
  test::TSealedEnv env;
  test::TTempDir dir;
  ::chmod(dir.Path().c_str(), 0755);
  for (const char* d : {"open", "sticky", "theirs", "good", "good/folder.prom"})
    std::filesystem::create_directories(dir / d);
  ::chmod((dir / "open").c_str(), 0777);
  ::chmod((dir / "sticky").c_str(), 01777);
  ::chown((dir / "theirs").c_str(), 65534, 65534);
  ASSERT_EQ(Set({"SiteID=S01"}).status, ExitOk);  // the settings file is there
  // The settings under a name a collector reads: still the settings, whatever the name.
  ASSERT_EQ(::link(SettingsFilePath().c_str(), (dir / "good/settings.prom").c_str()), 0);
  const struct {
    std::string path;
    const char* why;
  } cases[] = {
      {"tavik.prom", "not an absolute path"},
      {dir / "good/ld.so.preload", "must end in .prom"},
      {dir / "open/tavik.prom", "writable by other accounts"},
      {dir / "sticky/tavik.prom", "writable by other accounts"},
      {dir / "theirs/tavik.prom", "belongs to another account"},
      {dir / "missing/tavik.prom", "No such file or directory"},
      {dir / "good/folder.prom", "not a regular file"},
      {dir / "good/settings.prom", "one of the program's own files"},
      {HistoryFilePath() + ".prom", ""},  // beside the program's files, but none of them: taken
  };
  for (const auto& c : cases) {
    const TResult r = Set({"MetricsFile=" + c.path});
    if (*c.why) {
      EXPECT_EQ(r.status, ExitUsage) << c.path;
      EXPECT_THAT(r.err, HasSubstr(c.why)) << c.path;
    } else {
      EXPECT_EQ(r.status, ExitOk) << c.path << r.err;
    }
  }
  EXPECT_EQ(Set({"MetricsFile=" + (dir / "good/tavik.prom")}).status, ExitOk);
  EXPECT_EQ(Set({"MetricsFile="}).status, ExitOk);
#endif
}

// --check looks and changes nothing: a settings folder that is not there is not made (and unmade,
// which still changed its parent's times).
TEST(Check, ASettingsFolderThatIsNotThereIsLeftSoAndItsParentUntouched) {
  test::TSealedEnv env;
  std::filesystem::create_directories(env.ProgramData());
  test::SetMTime(env.ProgramData(), 1000000000);
  std::ostringstream out, err;
  RunCheck(out, err, env.Dir() / "missing-job.ini");
  EXPECT_THAT(out.str(), HasSubstr("not there: a run takes the defaults"));
  EXPECT_FALSE(std::filesystem::exists(env.ProgramData() + "/Tavik"));
  TFileInfo info;
  ASSERT_TRUE(PathInfo(env.ProgramData(), info));
  EXPECT_EQ(info.modified.sec, 1000000000);
}

}  // namespace
}  // namespace tavik
