// What the tests' helpers ask of a POSIX system.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/support/TestSupport.h"

namespace tavik::test {

TTempDir::TTempDir() {
  // mkdtemp replaces the trailing XXXXXX in place and makes the folder with owner-only
  // permissions, hence the writable copy in buf.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

std::string UnnamedFileIn(const std::string& folder) {
  // Such a file shows as "<folder>/#<number> (deleted)".
  const std::string start = std::filesystem::path(folder).lexically_normal().string() + "/#";
  const std::string end = " (deleted)";
  std::error_code ec;
  // Each entry is a link to what its descriptor refers to; an entry whose link cannot be read is
  // skipped.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // The size check demands at least one character between "#" and " (deleted)"; the /proc path
    // returned opens the file itself.
    if (!ec && target.size() > start.size() + end.size() && target.starts_with(start) &&
        target.ends_with(end))
      return e.path().string();
  }
  return {};
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) {
  ::unsetenv(name.c_str());
}

void RewriteKeepingTimes(const std::string& path, const std::string& text) {
  struct stat st {};
  // The times are read before the write, which would change them.
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  // in|out opens without truncating, so bytes past text's length stay; the file must exist. The
  // temporary stream is closed at the end of this statement, so its write lands before the times
  // are set.
  std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << text;
  // Nanosecond precision; flags 0 follows a symbolic link.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the times of " + path);
}

void SetMTime(const std::string& path, long long epochSeconds) {
  // Access and modification times both become that second.
  utimbuf t{static_cast<time_t>(epochSeconds), static_cast<time_t>(epochSeconds)};
  if (::utime(path.c_str(), &t) != 0) throw std::runtime_error("utime failed for " + path);
}

bool Sha256sumCheck(const std::string& folder, std::string* output) {
  // Quoted for the shell: each ' becomes '\'', so a'b turns into 'a'\''b'.
  std::string quoted = "'";
  for (char c : folder) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  // 2>&1 puts sha256sum's complaints in the captured text too.
  FILE* p = ::popen(("cd " + quoted + " && sha256sum -c SHA256SUMS 2>&1").c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  const int status = ::pclose(p);
  if (output) *output = text;
  // pclose gives the shell's wait status, which is 0 only for exit code 0.
  return status == 0;
}

TScopedTz::TScopedTz(const char* tz) {
  // had_ lets the destructor remove TZ instead of setting it to an empty string.
  if (const char* old = std::getenv("TZ")) {
    saved_ = old;
    had_ = true;
  }
  ::setenv("TZ", tz, 1);
  ::tzset();
}

TScopedTz::~TScopedTz() {
  if (had_)
    ::setenv("TZ", saved_.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// A disk of its own that can fill up or be pulled: a sized tmpfs mounted at the test's folder.
TSmallDisk::TSmallDisk(const std::string& at, const std::string& size) : at_(at) {
  // Needs the right to mount; without it mounted_ stays false and the folder is left as it was.
  mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

TSmallDisk::~TSmallDisk() {
  // MNT_DETACH unmounts even while files on it are still open.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void DieWhenAFileReaches(unsigned long long bytes) {
  // Soft file size limit bytes, hard limit unlimited. SIGXFSZ is reset to its default first, since
  // an ignored SIGXFSZ would make the write fail with EFBIG instead of ending the process, and the
  // core limit of 0 keeps that default from writing a core file.
  const rlimit noCore{0, 0}, size{bytes, RLIM_INFINITY};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::signal(SIGXFSZ, SIG_DFL);
  ::setrlimit(RLIMIT_FSIZE, &size);
}

}  // namespace tavik::test
