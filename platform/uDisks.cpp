#include "platform/uDisks.h"

#include <mutex>

#include "platform/uFiles.h"

namespace tavik {

namespace {
std::mutex gStandInLock;
TVolumeStandIn gStandIn;
}  // namespace

uint64_t VolumeOf(const std::string& path, const TFileInfo& info) {
  std::lock_guard<std::mutex> guard(gStandInLock);
  if (gStandIn)
    if (const std::optional<uint64_t> volume = gStandIn(path)) return *volume;
  return info.device;
}

void SetVolumeStandIn(TVolumeStandIn standIn) {
  std::lock_guard<std::mutex> guard(gStandInLock);
  gStandIn = std::move(standIn);
}

}  // namespace tavik
