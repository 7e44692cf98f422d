// SHA256SUMS is replaced through a temporary file that must be on the disk before it takes the
// name: renamed over the old manifest unflushed, a power cut can leave the name on an empty or
// partly written file, and the old manifest gone. Nothing a running system can see tells a
// flushed file from one that is not, so this program stands in for the C library's flush and
// rename calls and records them in order, each flush by the name of the file it flushed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "QorvLib/uQorvFiles.h"
#include "core/uManifest.h"
#include "tests/support/TestSupport.h"

namespace {
bool g_recording = false;
std::vector<std::string> g_calls;

std::string NameOf(int fd) {
  char path[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  return n < 0 ? "?" : std::string(path, static_cast<size_t>(n));
}

template <typename TFunction>
TFunction* Next(const char* name) {
  return reinterpret_cast<TFunction*>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fsync(int fd) {
  if (g_recording) g_calls.push_back("flush " + NameOf(fd));
  return Next<int(int)>("fsync")(fd);
}

extern "C" int fdatasync(int fd) {
  if (g_recording) g_calls.push_back("flush " + NameOf(fd));
  return Next<int(int)>("fdatasync")(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (g_recording) g_calls.push_back(std::string("rename ") + from + " -> " + to);
  return Next<int(const char*, const char*)>("rename")(from, to);
}

namespace tavik {
namespace {

TEST(ManifestFlush, TheNewManifestIsFlushedBeforeItTakesTheName) {
  test::TTempDir dir;
  const std::string folder = IncludeTrailingSeparator(dir.Path());
  TManifest m;
  TDigest d;
  ASSERT_TRUE(TDigest::FromHex(std::string(64, 'a'), d));
  m.Enter("C_new.spf", d);
  m.Write(folder);  // an old manifest to replace
  m.Enter("C_new_i1.spi", d);
  g_calls.clear();
  g_recording = true;
  m.Write(folder);
  g_recording = false;

  const std::string manifest = folder + TManifest::FileName;
  std::string temp;
  size_t renamed = g_calls.size();
  for (size_t i = 0; i < g_calls.size(); ++i)
    if (g_calls[i].ends_with(" -> " + manifest)) {
      temp = g_calls[i].substr(7, g_calls[i].size() - 7 - 4 - manifest.size());
      renamed = i;
    }
  ASSERT_LT(renamed, g_calls.size()) << "SHA256SUMS was not renamed into place";
  bool flushed = false;
  for (size_t i = 0; i < renamed; ++i) flushed = flushed || g_calls[i] == "flush " + temp;
  std::string calls;
  for (const std::string& c : g_calls) calls += c + "\n";
  EXPECT_TRUE(flushed) << temp << " took the name unflushed:\n" << calls;
  EXPECT_EQ(test::ReadFile(manifest),
            std::string(64, 'a') + "  C_new.spf\n" + std::string(64, 'a') + "  C_new_i1.spi\n");
}

}  // namespace
}  // namespace tavik
