#include "platform/uDisks.h"

#include <climits>
#include <cstdlib>

namespace tavik {

bool RealPath(const std::string& path, std::string& real) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return false;
  real = resolved;
  return true;
}

std::string SystemDiskRoot() {
  return "/";
}

}  // namespace tavik
