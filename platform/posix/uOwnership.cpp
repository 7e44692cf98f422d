/*
 * Names, as a sentence, a path another account could control; an empty string means nothing was
 * found, including when the path cannot be examined.
 */
#include "platform/uOwnership.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tavik {

std::string ForeignControl(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return path + " belongs to another account (uid " + std::to_string(st.st_uid) + ")";
  // A link's own mode is not checked; only its owner is.
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)))
    return path + " is writable by other accounts";
  return {};
}

std::string AllUsersDataControl(const std::string&) {
  return {};
}

}  // namespace tavik
