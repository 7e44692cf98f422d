// The desktop's link handler as the logo's click meets it: started, never waited for.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/uSystem.h"
#include "tests/support/TestSupport.h"
#ifdef _WIN32
#include <windows.h>

#include "platform/win/uWin.h"
#endif

namespace tavik {
namespace {

// Points PATH at one folder for the test's life.
class TScopedPath {
 public:
  explicit TScopedPath(const std::string& folder) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    test::SetEnv("PATH", folder);
  }
  ~TScopedPath() { test::SetEnv("PATH", saved_); }

 private:
  std::string saved_;
};

// Windows hands the address to the shell, which no script on PATH can stand in for.
constexpr const char* kShellHandles = "the shell, not a program on PATH, opens addresses on Windows";

TEST(DefaultHandler, ReturnsWhileTheHandlerIsStillRunning) {
  if (PathDelim == '\\') GTEST_SKIP() << kShellHandles;
  test::TTempDir dir;
  const std::string opened = dir / "opened", release = dir / "release", finished = dir / "finished";
  // A handler that stays until the test lets it go, as one does while the browser it started is
  // open (a minute at most, so that a caller that waited for it would still come back). Its sleep
  // is named by its full path: the PATH below holds only the handler.
  const std::string sleep = std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
  test::WriteFile(dir / "xdg-open", "#!/bin/sh\necho \"$1\" > '" + opened + "'\ni=0\nwhile [ ! -e '" +
                                        release + "' ] && [ $i -lt 600 ]; do " + sleep +
                                        " 0.1; i=$((i+1)); done\necho done > '" + finished + "'\n");
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  TScopedPath path(dir.Path());

  EXPECT_TRUE(OpenWithDefaultHandler("https://www.example.com/tavik"));
  // Whatever the machine's speed: a call that waited for the handler would find it finished.
  EXPECT_FALSE(std::filesystem::exists(finished)) << "the call waited for the handler to end";
  test::WriteFile(release, "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(finished) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::filesystem::exists(finished));
  EXPECT_EQ(test::ReadFile(opened), "https://www.example.com/tavik\n");
}

TEST(DefaultHandler, NoHandlerIsAFalseResult) {
  if (PathDelim == '\\') GTEST_SKIP() << kShellHandles;
  test::TTempDir dir;
  TScopedPath path(dir.Path());
  EXPECT_FALSE(OpenWithDefaultHandler("https://www.example.com/tavik"));
}

#ifndef _WIN32
// A path already absolute and clean comes back as it is, without its trailing separator; any
// other is made absolute and clean.
TEST(ExpandFileName, MakesAPathAbsoluteAndClean) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},         {"/a/b", "/a/b"},          {"/a/b/", "/a/b"}, {"/a/.hidden/..b", "/a/.hidden/..b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},         {"/a//b", "/a/b"}, {"/a/b/.", "/a/b"},
      {"/a/b/..", "/a"},  {"rel/x", cwd + "/rel/x"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ExpandFileName(in), out) << in;
}
#endif

#ifdef _WIN32
// What reaches the Event Log: errors and warnings as the journal gets them on Linux, a notice as
// information; information lines stay in the run log.
TEST(EventLog, ErrorsAndWarningsAreItsEvents) {
  const struct {
    int priority;
    bool reported;
    unsigned short type;
  } cases[] = {
      {0, true, EVENTLOG_ERROR_TYPE},
      {3, true, EVENTLOG_ERROR_TYPE},
      {4, true, EVENTLOG_WARNING_TYPE},
      {5, true, EVENTLOG_INFORMATION_TYPE},
      {6, false, 0},
      {7, false, 0},
  };
  for (const auto& c : cases) {
    unsigned short type = 0xFFFF;
    EXPECT_EQ(win::EventLogType(c.priority, type), c.reported) << c.priority;
    if (c.reported) {
      EXPECT_EQ(type, c.type) << c.priority;
    }
  }
}

// The source is registered and the events reported, a text longer than an event holds as well.
// Only under Wine: on a real Windows this would write to the machine's Application log.
TEST(EventLog, TheEventLogTakesTheEvents) {
  using TWineVersion = const char*(__cdecl*)();
  const auto wine = reinterpret_cast<TWineVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version")));
  if (!wine) GTEST_SKIP() << "would write to this machine's Application log; run under Wine only";
  const std::string marker = "tavik-test-" + std::to_string(GetCurrentProcessId());
  EXPECT_TRUE(win::ReportToEventLog("Error: " + marker + "\nsecond line", 3));
  EXPECT_TRUE(win::ReportToEventLog("Warning: " + marker, 4));
  EXPECT_TRUE(win::ReportToEventLog(std::string(40000, 'x'), 3));
  EXPECT_FALSE(win::ReportToEventLog("Copied " + marker, 6));

  // Read back where the log keeps its records.
  const HANDLE log = OpenEventLogW(nullptr, L"Application");
  DWORD records = 0;
  if (!log || !GetNumberOfEventLogRecords(log, &records) || records == 0) {
    if (log) CloseEventLog(log);
    GTEST_SKIP() << "Wine " << wine() << " keeps no Event Log records: the events cannot be read back";
  }
  std::vector<char> buffer(1 << 16);
  DWORD got = 0, needed = 0;
  std::vector<std::pair<unsigned short, std::wstring>> ours;
  while (ReadEventLogW(log, EVENTLOG_BACKWARDS_READ | EVENTLOG_SEQUENTIAL_READ, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &got, &needed) &&
         ours.size() < 3) {
    for (DWORD at = 0; at < got;) {
      const auto* r = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
      const auto* source = reinterpret_cast<const wchar_t*>(r + 1);
      if (std::wstring(source) == win::EventSource)
        ours.emplace_back(r->EventType,
                          reinterpret_cast<const wchar_t*>(buffer.data() + at + r->StringOffset));
      at += r->Length;
    }
  }
  CloseEventLog(log);
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_EQ(ours[0].first, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(ours[1].first, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(ours[1].second, win::Widen("Warning: " + marker));
  EXPECT_EQ(ours[2].second, win::Widen("Error: " + marker + "\nsecond line"));
}
#endif

}  // namespace
}  // namespace tavik
