#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "QorvLib/uQorvFiles.h"
#include "history/uMonitoring.h"
#include "platform/uErrors.h"
#include "platform/uSafeFiles.h"

namespace tavik {

namespace {

// Why the folder, as stat shows it, may not hold the metrics; "" when it may.
std::string FolderProblem(const std::string& folder, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return folder + " is no folder";
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return folder + " belongs to another account (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return folder + " is writable by other accounts";
  return {};
}

}  // namespace

std::string MetricsFileProblem(const std::string& path, const std::vector<std::string>& ownFiles) {
  const std::string prefix = "MetricsFile " + path + ": ";
  if (path.empty() || path[0] != '/') return prefix + "not an absolute path";
  const std::string name = ExtractFileName(path);
  if (name.size() <= 5 || !SameText(ExtractFileExt(name), ".prom"))
    return prefix + "the name must end in .prom, the only files the textfile collector reads";
  const std::string folder = ExtractFilePath(path);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return prefix + folder + ": " + SysErrorMessage(errno);
  if (const std::string problem = FolderProblem(folder, st); !problem.empty()) return prefix + problem;
  struct stat target {};
  const bool exists = ::lstat(path.c_str(), &target) == 0;
  if (exists && !S_ISREG(target.st_mode)) return prefix + "not a regular file";
  char resolved[PATH_MAX];
  const std::string real =
      ::realpath(folder.c_str(), resolved) ? IncludeTrailingSeparator(resolved) + name : path;
  for (const std::string& own : ownFiles) {
    struct stat o {};
    const bool same =
        (exists && ::stat(own.c_str(), &o) == 0 && o.st_dev == target.st_dev && o.st_ino == target.st_ino) ||
        own == path || own == real ||
        (::realpath(ExtractFilePath(own).c_str(), resolved) &&
         IncludeTrailingSeparator(resolved) + ExtractFileName(own) == real);
    if (same) return prefix + "one of the program's own files (" + own + ")";
  }
  return {};
}

void WriteMetricsFile(const std::string& path, const std::string& text) {
  auto failure = [&](int err) {
    return EInOutError("Cannot write metrics file " + path + ": " + SysErrorMessage(err));
  };
  const std::string folder = ExtractFilePath(path), name = ExtractFileName(path);
  // Everything below goes through this one folder, so the folder checked is the one written to,
  // whatever is renamed above it meanwhile.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw failure(errno);
  struct stat st {};
  std::string problem = ::fstat(dir, &st) != 0 ? SysErrorMessage(errno) : FolderProblem(folder, st);
  if (!problem.empty()) {
    ::close(dir);
    throw EInOutError("Cannot write metrics file " + path + ": " + problem);
  }
  std::string temp;
  int err = 0;
  // A collector runs as another user: the file is readable by all, as the metrics are no secret.
  const int fd = CreateUniqueFile(name, 0644, temp, err, dir);
  if (fd < 0) {
    ::close(dir);
    throw failure(err);
  }
  auto fail = [&](int e) {
    ::unlinkat(dir, temp.c_str(), 0);
    ::close(dir);
    throw failure(e);
  };
  if (::fchmod(fd, 0644) != 0 || !WriteAll(fd, text.data(), text.size(), err)) {
    if (err == 0) err = errno;
    ::close(fd);
    fail(err);
  }
  // No fsync: the rename alone keeps a collector from ever reading half a file, and a file lost to
  // a power cut is written anew by the next run, while waiting for the disk cost a quick run more
  // than all its other recording together.
  if (::close(fd) != 0) fail(errno);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) fail(errno);
  ::close(dir);
}

}  // namespace tavik
