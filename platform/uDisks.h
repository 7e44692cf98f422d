#pragma once
// Where a folder lies: the name it really has and the disk the system itself runs from, so a
// folder of the system disk is told from the backup disk that should be there.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavik {

// The absolute name of an existing path with every link followed and every "." and ".." gone
// (POSIX: realpath; Windows: the final name of the file the path opens, drive letter or share).
// False when nothing is there.
bool RealPath(const std::string& path, std::string& real);

// Whether realFolder (a name as RealPath gives it) lies on a volume that is there. POSIX: false
// when it or a folder above it is a mount point listed in mountTable (fstab's form) with nothing
// mounted on it (its device its parent's). Windows has no such table and reads none: the volume
// that holds the folder (its drive letter, the folder it is mounted on or its share) must answer
// with its serial number.
bool VolumePresent(const std::string& realFolder, const std::string& mountTable);
// Whether an identity file in a folder of the system disk vouches for it as the backup disk
// without SystemDiskAllowed=1: on POSIX yes (the mount table tells an empty mount point apart);
// on Windows no, where a folder left behind on the system disk looks like any other.
bool IdentityFileVouchesForSystemDiskFolder();

// The root folder of the disk the system runs from: "/" (Windows: the drive of the Windows
// folder, such as "C:\").
std::string SystemDiskRoot();

struct TFileInfo;
// The volume that path, described by info, lies on, as the checks for a disk taken out mid-run
// compare it: the device number (Windows: the volume serial number, which follows the disk, not
// the drive letter).
uint64_t VolumeOf(const std::string& path, const TFileInfo& info);
// A disk swapped under a run is a thing no test machine can do (Wine keeps a drive letter's serial
// number for the life of its server): a test's stand-in answers for the paths it knows, and the
// system for the rest, until it is cleared with an empty one.
using TVolumeStandIn = std::function<std::optional<uint64_t>(const std::string& path)>;
void SetVolumeStandIn(TVolumeStandIn standIn);

}  // namespace tavik
