#pragma once
// Where a folder lies: the name it really has and the disk the system itself runs from, so a
// folder of the system disk is told from the backup disk that should be there.
#include <string>

namespace tavik {

// The absolute name of an existing path with every link followed and every "." and ".." gone
// (POSIX: realpath; Windows: the final name of the file the path opens, drive letter or share).
// False when nothing is there.
bool RealPath(const std::string& path, std::string& real);

// The root folder of the disk the system runs from: "/" (Windows: the drive of the Windows
// folder, such as "C:\").
std::string SystemDiskRoot();

}  // namespace tavik
