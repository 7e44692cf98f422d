// Faults the disk shows only at the last steps of a copy, which this program makes by standing in
// for the C library's calls: a close that reports a write the disk failed (as a network file
// system may, after the copy took the image's name), and a file system that takes a file's time
// and keeps its own. Either way the copy is no copy: nothing is left under the image's name.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>
#include <string>

#include "QorvLib/uQorvFileCopier.h"
#include "platform/uErrors.h"
#include "tests/support/TestSupport.h"

namespace {
// Where the close of a file open for writing fails; "" for nowhere. A copy made without a name
// keeps the name it was made under (the folder and "#<inode>") for the process, whatever name it
// is given later.
std::string g_failClosesIn;
bool g_timesIgnored = false;

bool WrittenIn(int fd, const std::string& folder) {
  char path[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  const int flags = ::fcntl(fd, F_GETFL);
  return n > 0 && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY &&
         std::string(path, static_cast<size_t>(n)).rfind(folder + "/", 0) == 0;
}

template <typename TFunction>
TFunction* Next(const char* name) {
  return reinterpret_cast<TFunction*>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int close(int fd) {
  const bool fail = !g_failClosesIn.empty() && WrittenIn(fd, g_failClosesIn);
  const int r = Next<int(int)>("close")(fd);
  if (!fail) return r;
  errno = EIO;
  return -1;
}

extern "C" int futimens(int fd, const struct timespec times[2]) noexcept {
  return g_timesIgnored ? 0 : Next<int(int, const struct timespec[2])>("futimens")(fd, times);
}

namespace tavik {
namespace {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

// The copy is made without a name and takes the image's name before its close, where the file
// system allows: a close that fails then must give the name up again. Where a file held the name,
// the copy went through the temporary name and that file stays as it was.
TEST(CopierFaults, ACopyWhoseCloseFailsLeavesNothingUnderTheImagesName) {
  TTempDir dir;
  WriteFile(dir / "src", std::string(70000, 'n'));
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a file held the name" : "the name was free");
    std::filesystem::remove(dir / "dst");
    if (held) WriteFile(dir / "dst", "the older copy");
    TQorvFileCopier fc;
    fc.UnnamedCopies = true;
    g_failClosesIn = dir.Path();
    try {
      fc.CopyFileTo(dir / "src", dir / "dst");
      ADD_FAILURE() << "the copy was taken though its close failed";
    } catch (const EQorvError& e) {
      EXPECT_EQ(e.Message(),
                "Error copying " + dir / "src" + " to " + dir / "dst" + ": " + SysErrorMessage(EIO));
    }
    g_failClosesIn.clear();
    if (held) {
      EXPECT_EQ(ReadFile(dir / "dst"), "the older copy");
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "dst")) << "the failed copy kept the image's name";
    }
    std::set<std::string> names{"src"};
    if (held) names.insert("dst");
    EXPECT_EQ(test::ImageNames(dir.Path()), names) << "a temporary copy was left";
  }
}

// A copy dated the night it was made would pass for newer than its source: one whose file system
// does not keep the source's time fails, and the name stays free.
TEST(CopierFaults, ACopyThatDoesNotKeepItsSourcesTimeFails) {
  TTempDir dir;
  WriteFile(dir / "src", "image");
  test::SetMTime(dir / "src", 1'000'000'000);
  TQorvFileCopier fc;
  fc.KeepFileDate = true;
  fc.UnnamedCopies = true;
  g_timesIgnored = true;
  try {
    fc.CopyFileTo(dir / "src", dir / "dst");
    ADD_FAILURE() << "copied with the time of the copy";
  } catch (const EQorvError& e) {
    EXPECT_EQ(e.Message(),
              "Error copying " + dir / "src" + " to " + dir / "dst" +
                  ": the copy does not keep its source's time (the disk's file system did not take it)");
  }
  g_timesIgnored = false;
  EXPECT_FALSE(std::filesystem::exists(dir / "dst"));
  EXPECT_EQ(fc.CopyFileTo(dir / "src", dir / "dst"), crCopied);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "dst"), std::filesystem::last_write_time(dir / "src"));
}

}  // namespace
}  // namespace tavik
