#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "QorvLib/uQorvFileCopier.h"
#include "platform/uErrors.h"
#include "tests/support/TestSupport.h"

// A batch of copies reaches the disk with one flush of its file system, and a copy's write that
// failed must still fail that copy alone. No disk here can be made to fail its writes, so this
// program stands in for the kernel's two flushes: the file system's can report a failure, and so
// can the flush of one copy, told by its size.
namespace {
int g_fileSystemError = 0;  // what the file system's flush fails with, or 0
off_t g_failingSize = -1;   // the size of the copy whose own flush fails, or -1
std::atomic<int> g_flushes{0};
}  // namespace

extern "C" int syncfs(int fd) noexcept {
  if (g_fileSystemError != 0) {
    errno = g_fileSystemError;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_syncfs, fd));
}

extern "C" int fsync(int fd) {
  ++g_flushes;
  struct stat st {};
  if (g_failingSize >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == g_failingSize) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace tavik {
namespace {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

// Whether this kernel's file-system flush reports failed writes at all (Linux 5.8 and later).
bool FileSystemFlushReports() {
  utsname u{};
  int major = 0, minor = 0;
  return ::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
         (major > 5 || (major == 5 && minor >= 8));
}

TEST(CopierBatches, OneFlushForTheBatchYetEachFailedWriteFailsItsOwnCopy) {
  struct Case {
    const char* what;
    int fileSystemError;
    bool secondFails;
    int flushes;  // the copies' own, for a batch of three
  } cases[] = {
      {"a sound disk", 0, false, FileSystemFlushReports() ? 1 : 3},
      {"the file system's flush fails", EIO, false, 3},
      {"the second copy's write failed", EIO, true, 3},
  };
  const std::vector<std::string> contents = {"first copy", "two", "third copy"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    std::filesystem::create_directories(dir / "dst");
    TQorvFileCopier fc;
    fc.FlushFolderEachCopy = false;  // the folder's flush is no copy's
    std::vector<TQorvFileCopier::TPendingCopy> batch;
    for (size_t i = 0; i < contents.size(); ++i) {
      const std::string src = dir / ("src" + std::to_string(i));
      WriteFile(src, contents[i]);
      batch.emplace_back();
      EXPECT_FALSE(fc.StartCopy(src, dir / "dst/", batch.back()).has_value());
    }
    g_fileSystemError = c.fileSystemError;
    g_failingSize = c.secondFails ? static_cast<off_t>(contents[1].size()) : -1;
    g_flushes = 0;
    TQorvFileCopier::WriteOut(batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string dest = dir / ("dst/src" + std::to_string(i));
      if (c.secondFails && i == 1) {
        try {
          fc.SettleCopy(batch[i]);
          ADD_FAILURE() << "a copy whose write failed was put in place";
        } catch (const EInOutError& e) {
          EXPECT_NE(e.Message().find(SysErrorMessage(EIO)), std::string::npos) << e.Message();
        }
        EXPECT_FALSE(std::filesystem::exists(dest));
        continue;
      }
      EXPECT_EQ(fc.SettleCopy(batch[i]), crCopied);
      EXPECT_EQ(ReadFile(dest), contents[i]);
    }
    g_fileSystemError = 0;
    g_failingSize = -1;
    EXPECT_EQ(g_flushes, c.flushes);
    batch.clear();
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir / "dst"))
      if (TQorvFileCopier::IsPartialName(e.path().filename().string())) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

}  // namespace
}  // namespace tavik
