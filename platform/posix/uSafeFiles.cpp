/*
 * Opens files without following a symbolic link at the last step: either an existing or new file
 * that must turn out to be regular, or a new temporary file beside a base name under a random
 * suffix.
 */
#include "platform/uSafeFiles.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/uErrors.h"

namespace tavik {

TFile OpenRegularFile(const std::string& path, TRegularOpen how, std::string& why, int& err, unsigned mode) {
  const int access = how == TRegularOpen::Read    ? O_RDONLY
                     : how == TRegularOpen::Write ? O_WRONLY | O_CREAT
                                                  : O_WRONLY | O_CREAT | O_TRUNC;
  // O_NONBLOCK keeps a FIFO from holding the open before the regular-file check below can turn it
  // away.
  const int fd =
      ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int code = errno;
    // ELOOP is what O_NOFOLLOW gives for a final symbolic link, so it gets its own text and err 0.
    why = code == ELOOP ? SymbolicLinkText : SysErrorMessage(code);
    err = code == ELOOP ? 0 : code;
    return TFile::Adopt(-1, code);
  }
  TFile f = TFile::Adopt(fd, 0);
  TFileInfo info;
  if (!f.Info(info) || info.kind != TFileKind::Regular) {
    err = 0;
    why = NotRegularText;
    return {};
  }
  return f;
}

int CreateUniqueFile(const std::string& base, unsigned mode, std::string& created, int& err, int folderFd) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // A name taken already, by chance or planted, is passed over: only a new file will do.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[12];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      err = errno ? errno : EIO;
      return -1;
    }
    std::string name = base + ".tmp-";
    // Each byte modulo 62 picks one letter, so base "a" becomes "a.tmp-" plus twelve letters or
    // digits.
    for (unsigned char r : random) name += letters[r % (sizeof letters - 1)];
    const int fd = ::openat(folderFd < 0 ? AT_FDCWD : folderFd, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
      created = name;
      return fd;
    }
    if (errno != EEXIST) {
      err = errno;
      return -1;
    }
  }
  err = EEXIST;
  return -1;
}

}  // namespace tavik
