#include "platform/uDisks.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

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

namespace {
// A mount point as fstab writes it: blanks and the like as octal escapes ("\040").
std::string UnescapeFstab(const std::string& field) {
  std::string r;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        r += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    r += field[i];
  }
  return r;
}

// The mount points the table lists, each in its canonical form where it exists.
std::vector<std::string> FstabMountPoints(const std::string& fstabPath) {
  std::vector<std::string> points;
  std::ifstream in(fstabPath);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string device, point;
    if (!(fields >> device >> point) || device[0] == '#') continue;
    point = UnescapeFstab(point);
    std::string real;
    points.push_back(RealPath(point, real) ? real : point);
  }
  return points;
}

// The folder above folder ("/" above "/a"), or "" above "/".
std::string Parent(const std::string& folder) {
  const size_t slash = folder.find_last_of('/');
  if (folder.size() <= 1 || slash == std::string::npos) return {};
  return slash == 0 ? "/" : folder.substr(0, slash);
}
}  // namespace

bool VolumePresent(const std::string& realFolder, const std::string& mountTable) {
  const std::vector<std::string> points = FstabMountPoints(mountTable);
  // The folder itself or one above it may be where the disk is mounted; a listed mount point
  // on the same device as its parent has nothing mounted on it, so the folder is the system
  // disk's, whatever an earlier run may have created there.
  for (std::string folder = realFolder; folder.size() > 1; folder = Parent(folder)) {
    if (std::find(points.begin(), points.end(), folder) == points.end()) continue;
    struct stat self {
    }, above{};
    if (::stat(folder.c_str(), &self) != 0 || ::stat(Parent(folder).c_str(), &above) != 0) return false;
    if (self.st_dev == above.st_dev) return false;
  }
  return true;
}

bool IdentityFileVouchesForSystemDiskFolder() {
  return true;
}

}  // namespace tavik
