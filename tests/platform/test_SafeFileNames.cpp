// A temporary file made where another account can write (the settings folder, a metrics folder)
// takes a random name; one who guesses or learns it may put a link or a file of theirs there first.
// A random name is never found taken by chance, so this program stands in for the system's random
// source and gives the first name out twice: the second time it is taken, and must be passed over,
// neither followed where it leads nor opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/uSafeFiles.h"
#include "tests/support/TestSupport.h"

namespace {
int g_fixedNames = 0;  // how many of the next calls give the bytes of the first name
}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  if (g_fixedNames > 0) {
    --g_fixedNames;
    std::memset(buffer, 7, length);
    return static_cast<ssize_t>(length);
  }
  return ::syscall(SYS_getrandom, buffer, length, flags);
}

namespace tavik {
namespace {

namespace fs = std::filesystem;

TEST(SafeFileNames, ATakenNameIsPassedOverNeverFollowedNorOpened) {
  test::TTempDir dir;
  const std::string base = dir / "TavikBackup.ini", elsewhere = dir / "elsewhere";
  std::string first;
  int err = 0;
  g_fixedNames = 1;
  const int made = CreateUniqueFile(base, 0600, first, err);
  ASSERT_GE(made, 0) << err;
  ::close(made);
  fs::remove(first);
  struct {
    const char* what;
    bool link;
  } cases[] = {{"a link to a file not there", true}, {"a file of another's", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.link)
      fs::create_symlink(elsewhere, first);
    else
      test::WriteFile(first, "planted");
    g_fixedNames = 1;
    std::string created;
    const int fd = CreateUniqueFile(base, 0600, created, err);
    ASSERT_GE(fd, 0) << err;
    EXPECT_EQ(::write(fd, "ours", 4), 4);
    ::close(fd);
    EXPECT_NE(created, first) << "the taken name was used";
    EXPECT_EQ(created.rfind(base + ".tmp-", 0), 0u) << created;
    EXPECT_EQ(test::ReadFile(created), "ours");
    EXPECT_FALSE(fs::exists(elsewhere)) << "the link was followed";
    if (!c.link) {
      EXPECT_EQ(test::ReadFile(first), "planted");
    }
    fs::remove(first);
    fs::remove(created);
  }
}

}  // namespace
}  // namespace tavik
