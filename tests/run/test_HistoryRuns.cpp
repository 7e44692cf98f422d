// Real runs writing the history and telling the monitoring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <sstream>

#include "QorvLib/uQorvFiles.h"
#include "QorvLib/uQorvLogger.h"
#include "commands/uHistoryCommands.h"
#include "history/uHistory.h"
#include "history/uHistoryTables.h"
#include "notify/uNotifier.h"
#include "notify/uNotifierSend.h"
#include "run/uRunBackup.h"
#include "tests/history/test_MonitoringSink.h"
#include "tests/support/RunRecorder.h"
#include "tests/support/ServerOs.h"
#include "tests/support/SmtpServers.h"
#include "tests/support/TestSupport.h"

namespace tavik::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Two backup disks (folders "disk1" and "disk2"); "mnt" is where the inserted one appears.
class HistoryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnv("TZ", "UTC");
    ::tzset();
    logger.ConfigureLog(true, "TavikShadowCopy", "");
    for (const char* d : {"src/C", "src/D", "disk1", "disk2"}) fs::create_directories(dir / d);
    WriteFile(dir / "disk1/ID.txt", "Disk1\r\n");
    WriteFile(dir / "disk2/ID.txt", "Disk2\r\n");
    WriteFile(job, "[Main]\r\nSystemDiskAllowed=1\r\nMaxImageAgeHours=0\r\nIDPath=" + mnt +
                       "\r\nSource=" + (dir / "src/C") + "," + (dir / "src/D") + "\r\nDestination=" + mnt +
                       "/C," + mnt + "/D\r\nVolume=C,D\r\n");
    // Disk1 on Mondays and Wednesdays, Disk2 on Tuesdays: the two disks of the schedule.
    TNotifier n;
    LoadSettings(n);
    n.WednesdayID = "Disk1";
    n.ThursdayID = "Disk2";
    n.IDDiskThur = n.IDDiskFri = false;
    SaveSettings(n);
  }
  void TearDown() override {
    UnpinClock();
    SetNotifierSmtpTimeout(30000);
#ifdef _WIN32
    // Wine shows the Linux side's link as a folder of its own: removing the temporary folder
    // would go down it and never end. It goes as it came.
    os::RunTool({"/bin/rm", "-f", os::HostPath(mnt)});
#endif
  }
  void Insert(const std::string& disk) {
#ifdef _WIN32
    // The C++ library makes no links here; under Wine a link of the Linux side's stands in.
    ASSERT_EQ(os::RunTool({"/bin/ln", "-sfn", os::HostPath(dir / disk), os::HostPath(mnt)}), 0);
#else
    fs::remove(mnt);
    fs::create_directory_symlink(dir / disk, mnt);
#endif
  }
  // The imaging product's night: a new incremental of the chain (a new chain on day 1).
  void Images(int day) {
    for (const char* v : {"C", "D"}) {
      const std::string folder = dir / (std::string("src/") + v);
      if (day == 1) WriteFile(folder + "/" + v + "_full.spf", std::string(5000, 'f'));
      WriteFile(folder + "/" + v + "_full_i" + (day < 10 ? "0" : "") + std::to_string(day) + ".spi",
                std::string(100 * day, 'i'));
    }
  }
  bool Night(int day, const std::string& disk) {
    Images(day);
    Insert(disk);
    PinClock(FromLocal(2026, 12, day, 22, 0, 0));
    TBackupRunner runner(logger, view, ParseSwitches({"-h"}));
    runner.SetJobSettingsPath(job);
    runner.RunBackup();
    return runner.LastRunHadErrors();
  }
  std::vector<std::string> ErrorLinesShown() const {
    std::vector<std::string> r;
    for (const std::string& l : view.memo)
      if (l.find("History") != std::string::npos) r.push_back(l);
    return r;
  }

  TSealedEnv env;
  TScriptedUi ui;
  TQorvLogger logger;
  TRunRecorder view;
  TTempDir dir;
  std::string job = dir / "job.ini";
  std::string mnt = dir / "mnt";
};

TEST_F(HistoryRunTest, ThreeNightsWithTwoDisksFillTheHistoryAndTheRotation) {
  EXPECT_FALSE(Night(1, "disk2"));   // Tuesday, Disk2: right
  EXPECT_FALSE(Night(2, "disk2"));   // Wednesday, Disk2 where Disk1 was due
  EXPECT_FALSE(Night(14, "disk1"));  // Monday two weeks on, Disk1: right

  THistory h(HistoryFilePath(), THistory::TMode::Read);
  const std::vector<THistoryRun> runs = h.LastRuns(10);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].exitStatus, 0);
  EXPECT_EQ(runs[1].exitStatus, 3);
  EXPECT_EQ(runs[1].diskFound, "Disk2");
  EXPECT_EQ(runs[1].diskExpected, "Disk1");
  EXPECT_EQ(runs[0].exitStatus, 0);
  EXPECT_EQ(runs[0].diskFound, "Disk1");
  EXPECT_TRUE(runs[0].diskFree && runs[0].diskTotal);

  // Night 1 copied the full image and one incremental per volume, night 2 only the new one; the
  // first night of Disk1 (read below) the whole chain.
  const auto first = h.Volumes(runs[2].id);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].volume, "C");
  EXPECT_EQ(first[0].chain, "C_full");
  EXPECT_EQ(first[0].newestIncremental, "C_full_i01.spi");
  EXPECT_EQ(first[0].filesCopied, 2);
  EXPECT_EQ(first[0].bytesCopied, 5100);
  EXPECT_TRUE(first[0].Ok());
  const auto second = h.Volumes(runs[1].id);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].filesCopied, 1);
  EXPECT_EQ(second[1].bytesCopied, 200);
  EXPECT_EQ(second[1].newestIncremental, "D_full_i02.spi");

  // Seen from the next morning: Disk2 has been away more than two weeks.
  PinClock(FromLocal(2026, 12, 17, 8, 0, 0));
  std::ostringstream out, err;
  EXPECT_EQ(RunStatusCommand(out, err), 0);
#ifdef _WIN32
  // GoogleTest's own regular expressions, which it uses there, know no brackets.
  const char* const volumeD = "D +D_full +D_full_i14.spi +\\d+ \\w +4 +6.7 kB";
#else
  const char* const volumeD = "D +D_full +D_full_i14.spi +[0-9]+ [hd] +4 +6.7 kB";
#endif
  EXPECT_THAT(out.str(),
              AllOf(HasSubstr("Start:        14/12/2026 22:00"), HasSubstr("Result:       OK, exit status 0"),
                    HasSubstr("Disk:         Disk1,"), ContainsRegex(volumeD)));
  EXPECT_THAT(out.str(),
              ContainsRegex("Disk1 +14/12/2026 22:00 +2 .*C: C_full up to C_full_i14.spi; D: D_full up to "
                            "D_full_i14.spi\n"));
  EXPECT_THAT(out.str(), ContainsRegex("Disk2 +02/12/2026 22:00 +14 .*D_full_i02.spi +OVERDUE\n"));
  EXPECT_THAT(out.str(), Not(HasSubstr("Disk3")));
  EXPECT_THAT(err.str(), ::testing::IsEmpty());
}

TEST_F(HistoryRunTest, AHistoryThatCannotBeWrittenIsAnErrorLineAndTheChainIsStillCopied) {
  fs::create_directories(HistoryFilePath());  // a folder where the database belongs
  EXPECT_TRUE(Night(1, "disk2"));
  EXPECT_TRUE(fs::exists(dir / "disk2/C/C_full_i01.spi"));
  EXPECT_TRUE(fs::exists(dir / "disk2/D/D_full_i01.spi"));
  // One line for the run, not one per volume.
  EXPECT_THAT(ErrorLinesShown(),
              ::testing::ElementsAre(StartsWith("History not recorded: Cannot open history ")));
  EXPECT_THAT(view.memo, Contains("*** Done ***"));
}

TEST_F(HistoryRunTest, ARunKilledInItsSecondVolumeKeepsTheFirstVolumesRow) {
#ifdef _WIN32
  GTEST_SKIP() << "the run killed mid-copy is a forked child, which Windows cannot make";
#else
  Images(1);
  Insert("disk2");
  PinClock(FromLocal(2026, 12, 1, 22, 0, 0));
  const std::string marker = dir / "copying-D";
  const pid_t pid = ::fork();
  if (pid == 0) {
    TBackupRunner runner(logger, view, ParseSwitches({"-h"}));
    runner.SetJobSettingsPath(job);
    runner.FC().OnBeforeCopy = [&](TQorvFileCopier*, const std::string& file, std::string&, bool&) {
      if (file.find("D_full") == std::string::npos) return;
      WriteFile(marker, "x");
      ::pause();
    };
    runner.RunBackup();
    ::_exit(0);
  }
  for (int i = 0; i < 3000 && !fs::exists(marker); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(marker));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);

  THistory h(HistoryFilePath(), THistory::TMode::Read);
  const auto last = h.LastRun();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->end);
  const auto vols = h.Volumes(last->id);
  ASSERT_EQ(vols.size(), 1u);
  EXPECT_EQ(vols[0].volume, "C");
  EXPECT_EQ(vols[0].filesCopied, 2);
  std::ostringstream out, err;
  EXPECT_EQ(RunStatusCommand(out, err), 1);
  EXPECT_THAT(out.str(), HasSubstr("did not end"));
#endif
}

TEST_F(HistoryRunTest, PingsAndMetricsFollowTheRunAndNeverChangeItsOutcome) {
  THttpSink service;
  TNotifier n;
  LoadSettings(n);
  n.PingURL = service.Url();
  n.MetricsFile = dir / "tavik.prom";
  SaveSettings(n);
  EXPECT_FALSE(Night(1, "disk2"));
  EXPECT_FALSE(Night(2, "disk2"));  // the wrong disk: exit status 3
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/ping/abc/start");
  EXPECT_EQ(requests[1].path, "/ping/abc/0");
  EXPECT_EQ(requests[3].path, "/ping/abc/3");
  EXPECT_THAT(requests[3].body, AllOf(StartsWith("["), HasSubstr("Disk ID INCORRRECT: ID = Disk2"),
                                      HasSubstr("Checking to see if any alerts to send.")));
  EXPECT_THAT(ReadFile(dir / "tavik.prom"),
              AllOf(HasSubstr("\ntavik_last_run_exit_status{site=\"\",host=\"" + LocalComputerName() +
                              "\",reason=\"wrong_disk\"} 3\n"),
                    HasSubstr(",volume=\"D\"} 200\n")));

  // A service that never answers costs the time-out, a warning line, and nothing else.
  THttpSink silent(200, true);
  n.PingURL = silent.Url();
  n.PushgatewayURL = silent.Url();
  SaveSettings(n);
  SetNotifierSmtpTimeout(500);
  view.memo.clear();
  EXPECT_FALSE(Night(14, "disk1"));
  EXPECT_THAT(view.memo, Contains(AllOf(StartsWith("Warning: ping " + silent.Url() + "/start failed: "),
                                        HasSubstr("imed out"))));
  EXPECT_THAT(view.memo, Contains(StartsWith("Warning: ping " + silent.Url() + "/0 failed: ")));
  EXPECT_THAT(view.memo, Contains(AllOf(StartsWith("Warning: metrics not pushed to " + silent.Url() +
                                                   "/metrics/job/tavik/site@base64/=/host/"),
                                        HasSubstr("imed out"))));
  EXPECT_EQ(silent.Requests().back().method, "POST");
  EXPECT_THAT(silent.Requests(), Contains(Field(&THttpSink::TRequest::method, "PUT")));
  THistory h(HistoryFilePath(), THistory::TMode::Read);
  EXPECT_EQ(h.LastRun()->exitStatus, 0);
  EXPECT_EQ(h.LastRun()->errorLines, 0);
}

// The settings may be the service account's while root runs: a metrics file it aims at a place
// root did not choose is skipped with a warning, never written, and the run's outcome stays.
TEST_F(HistoryRunTest, AMetricsFileRootDidNotChooseIsSkippedWithAWarning) {
#ifdef _WIN32
  GTEST_SKIP() << "another account's file and a folder open to all are POSIX owners and mode bits";
#else
  fs::create_directories(dir / "theirs");
  ::chown((dir / "theirs").c_str(), 65534, 65534);
  fs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  WriteFile(dir / "theirs/tavik.prom", "theirs\n");
  const struct {
    std::string path;
    const char* why;
  } cases[] = {
      {dir / "theirs/tavik.prom", "belongs to another account"},
      {dir / "open/tavik.prom", "writable by other accounts"},
      {SettingsFilePath(), "must end in .prom"},
      {"relative.prom", "not an absolute path"},
  };
  int day = 1;
  for (const auto& c : cases) {
    TNotifier n;
    LoadSettings(n);
    n.MetricsFile = c.path;
    SaveSettings(n);
    const std::string settings = ReadFile(SettingsFilePath());
    view.memo.clear();
    EXPECT_FALSE(Night(day++, "disk2")) << c.path;
    EXPECT_THAT(view.memo, Contains(AllOf(StartsWith("Warning: metrics file skipped: MetricsFile " + c.path),
                                          HasSubstr(c.why))))
        << c.path;
    EXPECT_EQ(ReadFile(SettingsFilePath()), settings) << c.path;
  }
  EXPECT_EQ(ReadFile(dir / "theirs/tavik.prom"), "theirs\n");
  EXPECT_FALSE(fs::exists(dir / "open/tavik.prom"));
  EXPECT_TRUE(fs::is_empty(dir / "open"));
#endif
}

// A monitoring address with an account in it: a failed ping names the address, never its password.
TEST_F(HistoryRunTest, AFailedPingNeverShowsThePasswordOfItsAddress) {
  THttpSink failing(500);
  TNotifier n;
  LoadSettings(n);
  const std::string url = failing.Url();
  n.PingURL = "http://monitor:S3cretPw@" + url.substr(std::string("http://").size());
  SaveSettings(n);
  EXPECT_FALSE(Night(1, "disk2"));
  EXPECT_THAT(view.memo, Contains(StartsWith("Warning: ping http://monitor:********@127.0.0.1:")));
  for (const std::string& line : view.memo) EXPECT_THAT(line, Not(HasSubstr("S3cretPw")));
  EXPECT_THAT(ReadFile(logger.LogPath() + logger.LogFileName()),
              AllOf(HasSubstr("ping http://monitor:********@"), Not(HasSubstr("S3cretPw"))));
}

TEST_F(HistoryRunTest, TheMailsCarryTheVolumesAndTheRotation) {
  TAioSmtpServer server;
  server.Start();
  TNotifier n;
  LoadSettings(n);
  n.SMTPServer = "127.0.0.1";
  n.SMTPPort = server.Port();
  n.SMTPFrom = "backup@example.org";
  n.BackupCompleteEmails = n.LogEmails = n.DiskChangeEmails = "admin@example.org";
  SaveSettings(n);
  EXPECT_FALSE(Night(1, "disk2"));   // Tuesday, the right disk
  EXPECT_FALSE(Night(16, "disk2"));  // Wednesday two weeks on, Disk1 due and never seen

  std::vector<TParsedMail> mails;
  for (const TReceivedMail& m : server.Messages()) mails.push_back(ParseMailWithPython(m.raw));
  ASSERT_EQ(mails.size(), 5u);  // completion and log; alert, completion and log
  auto part = [](const TParsedMail& m, const std::string& type) {
    for (const auto& p : m.parts)
      if (p.contentType == type) return p.payload;
    return std::string();
  };
  for (const TParsedMail& m : mails) EXPECT_EQ(m.defects, 0) << m.Header("Subject") << m.defectText;

  const std::string completion = part(mails[0], "text/html");
  EXPECT_THAT(mails[0].Header("Subject"), HasSubstr("Backup Completed"));
  EXPECT_THAT(
      completion,
      AllOf(
          HasSubstr("<th>Volume</th><th>Chain</th>"), HasSubstr("<td>C</td><td>C_full</td>"),
          HasSubstr("<td>D</td><td>D_full</td><td>D_full_i01.spi</td><td>0 h</td><td>2</td><td>5.1 kB</td>"),
          HasSubstr("<td>Disk2</td><td>01/12/2026 22:00</td><td>0</td>")));
  // The tables come after the notice's own text.
  EXPECT_LT(completion.find("change the disk"), completion.find("<table"));
  const std::string log = part(mails[1], "text/html");
  ASSERT_NE(log.find("Sent by TavikBackupCopy"), std::string::npos);
  EXPECT_LT(log.find("<table"), log.find("Sent by TavikBackupCopy"));
  // A text-only reader sees the same tables, a row to a line.
  EXPECT_THAT(part(mails[0], "text/plain"), AllOf(HasSubstr("D | D_full | D_full_i01.spi | 0 h | 2 | 5.1 kB"),
                                                  HasSubstr("Disk2 | 01/12/2026 22:00 | 0")));

  EXPECT_THAT(mails[2].Header("Subject"), HasSubstr("Disk Change Error"));
  EXPECT_THAT(part(mails[2], "text/html"), HasSubstr("Overdue disks: Disk1 (never seen)"));
  EXPECT_THAT(part(mails[3], "text/html"), ContainsRegex("<td>Disk1</td><td>never</td>.*<td>OVERDUE</td>"));
  EXPECT_THAT(part(mails[3], "text/plain"), ContainsRegex("Disk1 \\| never \\|.*\\| OVERDUE"));
}

}  // namespace
}  // namespace tavik::test
