#include "platform/uLockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tavik {

TLockFile::~TLockFile() {
  Close();
}

bool TLockFile::TryLock(const std::string& path, bool& busy, int& err) {
  Close();
  busy = false;
  // flock needs no write access: a lock file other accounts may open would let any of them
  // hold every backup off, so it is the owner's alone (also one an earlier version left 0644).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    err = errno;
    return false;
  }
  if (::fchmod(fd, 0600) != 0) {
    // Another owner's file: the open above already shows we may use it; its mode is theirs.
  }
  handle_ = fd;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    busy = errno == EWOULDBLOCK;
    err = errno;
    if (!busy) Close();
    return false;
  }
  locked_ = true;
  return true;
}

long long TLockFile::ReadNumber() const {
  char buf[32] = {};
  const ssize_t n = handle_ < 0 ? -1 : ::pread(static_cast<int>(handle_), buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  return std::strtoll(buf, nullptr, 10);
}

void TLockFile::WriteNumber(long long n) {
  const std::string text = std::to_string(n) + "\n";
  if (::ftruncate(static_cast<int>(handle_), 0) != 0 ||
      ::pwrite(static_cast<int>(handle_), text.data(), text.size(), 0) < 0) {
    // The number is only there to be named to a second run; the lock holds without it.
  }
}

void TLockFile::Close() {
  if (handle_ < 0) return;
  if (locked_) ::flock(static_cast<int>(handle_), LOCK_UN);
  ::close(static_cast<int>(handle_));
  handle_ = -1;
  locked_ = false;
}

long long CurrentProcessId() {
  return ::getpid();
}

}  // namespace tavik
