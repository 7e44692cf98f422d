#include "core/uRotationPlan.h"

#include <algorithm>
#include <string_view>

#include "core/uNameOrder.h"
#include "platform/uFiles.h"

namespace tavik {

int64_t TwoSecondSlot(int64_t utcSeconds) {
  // A floor keeps odd seconds with the even one before them. Universal seconds, so that the hour
  // repeated when the clocks go back cannot make the older of two images look newer.
  return utcSeconds >= 0 ? utcSeconds / 2 : -((1 - utcSeconds) / 2);
}

const TFoundFile* LatestOf(const std::vector<TFoundFile>& files, const std::string& pattern) {
  const TFoundFile* latest = nullptr;
  int64_t latestSlot = 0;
  for (const TFoundFile& f : files) {
    if (!f.regular || !MatchesMask(f.name, pattern)) continue;
    const int64_t slot = TwoSecondSlot(f.mtimeSec);
    if (!latest || slot > latestSlot) {
      latest = &f;
      latestSlot = slot;
    }
  }
  return latest;
}

std::string NearestExistingPath(std::string path) {
  TFileInfo info;
  while (path.empty() || !PathInfo(path, info)) {
    const std::string parent = ExtractFilePath(RemoveTrailingSeparator(path));
    if (path.empty() || !MissingFileCode(LastFileError()) || parent.empty() || parent == path) return {};
    path = parent;
  }
  return path;
}

int64_t FreeBytesBelow(const std::string& folder) {
  const std::string at = NearestExistingPath(folder);
  int64_t free = 0, total = 0;
  return !at.empty() && DiskSpace(at, free, total) ? free : 0;
}

namespace {

// An image needs its own size and 1% to spare.
int64_t Needed(int64_t bytes) {
  return bytes + bytes / 100;
}

// The size of a file on the disk, links not followed; 0 when it cannot be told.
int64_t SizeOnDisk(const std::string& path) {
  TFileInfo info;
  return PathInfo(path, info, false) ? info.size : 0;
}

// The size of what path leads to; -1 when it cannot be told.
int64_t SizeOf(const std::string& path) {
  TFileInfo info;
  return PathInfo(path, info) ? info.size : -1;
}

// Whether path itself (a link is not followed) is a regular file of size bytes.
bool RegularOfSize(const std::string& path, int64_t size) {
  TFileInfo info;
  return PathInfo(path, info, false) && info.kind == TFileKind::Regular && info.size == size;
}

// Names compared as the disk's file systems may compare them, blind to the case of ASCII letters,
// without a folded copy of each: a chain of 100,000 names would hold them all twice.
char Folded(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

struct TFoldedHash {
  size_t operator()(std::string_view s) const {
    size_t h = 14695981039346656037ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(Folded(c))) * 1099511628211ull;
    return h;
  }
};

struct TFoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Folded(x) == Folded(y); });
  }
};

bool FoldedLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(Folded(x)) < static_cast<unsigned char>(Folded(y));
  });
}

// A file of the disk by its name in any case, with the name it has there; a copy the plan makes
// stands in with the size it will have. The names are the listings', which outlive the plan.
struct THeld {
  std::string_view name;
  int64_t plannedSize = -1;
};

// The disk's names by their fold, in one flat table probed in place: a chain of 100,000 names
// looked up through a node of its own each pays a cache miss more per name than it must.
class THeldNames {
 public:
  explicit THeldNames(size_t expected) {
    entries_.reserve(expected);
    Resize(expected);
  }

  THeld* Find(std::string_view name) {
    const uint64_t h = TFoldedHash{}(name);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const TSlot slot = slots_[i];
      if (slot.entry == 0) return nullptr;
      THeld& held = entries_[slot.entry - 1];
      if (slot.tag == Tag(h) && TFoldedEqual{}(held.name, name)) return &held;
    }
  }

  // The first of names of one fold stays: a later one only finds it.
  void Add(const THeld& held) {
    if (Find(held.name)) return;
    if (2 * (entries_.size() + 1) > slots_.size()) Resize(entries_.size() + 1);
    entries_.push_back(held);
    Place(entries_.size() - 1);
  }

 private:
  struct TSlot {
    uint32_t tag = 0;    // the hash's upper half: most names that differ are told apart here
    uint32_t entry = 0;  // 1 + the entry's index; 0 for a free slot
  };

  static uint32_t Tag(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

  void Place(size_t index) {
    const uint64_t h = TFoldedHash{}(entries_[index].name);
    size_t i = h & mask_;
    while (slots_[i].entry != 0) i = (i + 1) & mask_;
    slots_[i] = TSlot{Tag(h), static_cast<uint32_t>(index + 1)};
  }

  // At most half the slots taken, so that a probe ends soon.
  void Resize(size_t count) {
    size_t size = 16;
    while (size < 2 * count) size *= 2;
    slots_.assign(size, TSlot{});
    mask_ = size - 1;
    for (size_t i = 0; i < entries_.size(); ++i) Place(i);
  }

  std::vector<THeld> entries_;
  std::vector<TSlot> slots_;
  size_t mask_ = 0;
};

// The paths of the listed files whose names match pattern, in listing order.
std::vector<std::string> Matching(const std::string& folder, const std::vector<TFoundFile>& files,
                                  const std::string& pattern) {
  std::vector<std::string> r;
  for (const TFoundFile& f : files)
    if (MatchesMask(f.name, pattern)) r.push_back(folder + f.name);
  return r;
}

class TPlanner {
 public:
  TPlanner(const TVolumeJob& job, const TSourceChain& source, const std::string& destFolder,
           const std::vector<TFoundFile>& destFiles)
      : job_(job), src_(source), destFolder_(destFolder), destFiles_(destFiles), held_(destFiles.size()) {
    for (const TFoundFile& f : destFiles) held_.Add(THeld{f.name});
  }

  TRotationPlan Plan() {
    if (!PlanFulls()) return std::move(plan_);
    PlanRoom();
    if (plan_.noRoom.empty()) PlanChain();
    return std::move(plan_);
  }

 private:
  // Whether the disk holds a whole copy, under name in any case, of a source of size bytes (-1:
  // of the source's file of that name, looked at only when the disk has one). A file there that
  // is not its size (cut short before copies were whole, or a link planted there) goes into
  // resized, to be copied again through the temporary name.
  bool HeldWhole(std::string_view name, int64_t size, std::string& resized) {
    const THeld* held = held_.Find(name);
    if (!held) return false;
    if (size < 0) size = SizeOf(src_.folder + std::string(name));
    std::string path;
    path.reserve(destFolder_.size() + held->name.size());
    path.append(destFolder_).append(held->name);
    // A link planted under the name is no copy, wherever it points.
    const bool whole = held->plannedSize >= 0 ? held->plannedSize == size : RegularOfSize(path, size);
    if (!whole) resized = path;
    return whole;
  }

  // An incremental or checksum file that does not begin with the chain's name belongs to an
  // older chain.
  bool Stale(const std::string& name) const {
    const std::string stem = ChangeFileExt(name, "");
    return !SameText(stem.substr(0, src_.chainName.size()), src_.chainName);
  }

  // The full images on the disk: the newest copied or not, the others to go. False when the
  // disk holds a newer one than the source.
  bool PlanFulls() {
    const std::string& latestName = src_.latest.name;
    const std::vector<std::string> fulls = Matching(destFolder_, destFiles_, job_.Volume + "*.spf");
    // An image on the disk newer than any in the source means the source is not what it was (a
    // share of another day, an image gone or unreadable): rotating would put an older chain in
    // place of a newer one.
    for (const std::string& f : fulls) {
      TFileInfo info;
      if (SameText(ExtractFileName(f), latestName) || !PathInfo(f, info)) continue;
      if (TwoSecondSlot(info.modified.sec) > TwoSecondSlot(src_.latest.mtimeSec)) {
        plan_.newerOnDisk = job_.Destination + " holds " + ExtractFileName(f) +
                            ", newer than the newest full backup in " + job_.Source +
                            ": nothing deleted or copied";
        return false;
      }
    }
    bool present = false;
    for (const std::string& f : fulls) {
      std::string resized;
      if (!SameText(ExtractFileName(f), latestName)) {
        plan_.olderFulls.push_back(f);
      } else if (HeldWhole(latestName, src_.latest.size, resized)) {
        present = true;
      } else {
        if (!resized.empty()) plan_.resizedLatest.push_back(resized);
        // The copy takes the source's name; one under another case would stay beside it.
        if (ExtractFileName(f) != latestName) plan_.olderFulls.push_back(f);
      }
    }
    plan_.copyLatest = !present;
    return true;
  }

  // The chain files on the disk, which of them are stale, and whether the disk has room for
  // the newest full image beside the older chain.
  void PlanRoom() {
    // Every incremental, then every checksum file, in listing order; only the stale ones are
    // kept as paths: a disk holding the newest chain of 100,000 files keeps none.
    for (const TFoundFile& f : destFiles_) {
      if (!MatchesMask(f.name, "*.spi")) continue;
      ++plan_.incrementalsOnDisk;
      if (Stale(f.name)) plan_.staleFiles.push_back(destFolder_ + f.name);
    }
    for (const TFoundFile& f : destFiles_)
      if (MatchesMask(f.name, "*.md5") && Stale(f.name)) plan_.staleFiles.push_back(destFolder_ + f.name);

    const int64_t size = src_.latest.size;
    const int64_t freeBytes = plan_.copyLatest ? FreeBytesBelow(job_.Destination) : 0;
    const bool room = !plan_.copyLatest || freeBytes >= Needed(size);
    if (!room) {
      // The whole older chain makes way, its incrementals too: useless without their full image,
      // left in place they could keep the new one from ever fitting, night after night. An
      // image that would not fit even then keeps it.
      int64_t olderBytes = 0;
      for (const std::string& f : plan_.olderFulls) olderBytes += SizeOnDisk(f);
      for (const std::string& f : plan_.staleFiles) olderBytes += SizeOnDisk(f);
      if (freeBytes + olderBytes < Needed(size)) {
        plan_.noRoom = src_.LatestPath() + " (" + std::to_string(size) + " bytes) does not fit on " +
                       job_.Destination + ": " + std::to_string(freeBytes) + " bytes free, " +
                       std::to_string(olderBytes) + " bytes held by the older chain; the older chain is kept";
        return;
      }
    }
    plan_.copyFirst = plan_.copyLatest && !plan_.olderFulls.empty() && room;
    plan_.sweepFirst = !room;
  }

  // The chain's incrementals, then its checksum files, in name order (one folder, so the order
  // of the full paths), each copied unless the disk holds it whole.
  void PlanChain() {
    // Every name begins with the chain's (in any case), so the order is that of what follows it.
    // Each name is sorted by its first eight folded bytes after that, kept beside it, and read
    // again only where those are equal: a chain of 100,000 names, each in a place of its own, is
    // not visited name by name at every comparison.
    const std::string& chain = src_.chainName;
    const size_t common = chain.find_first_of("*?") == std::string::npos ? chain.size() : 0;
    struct TKeyed {
      uint64_t key;
      const TFoundFile* file;
    };
    std::vector<TKeyed> fresh;
    const auto take = [&](const std::string& mask) {
      for (const TFoundFile& f : src_.files)
        if (MatchesMask(f.name, mask))
          fresh.push_back({NameKey(std::string_view(f.name).substr(common), true), &f});
    };
    take(chain + "*.spi");
    plan_.incrementalsInSource = fresh.size();
    take(chain + "*.md5");
    std::stable_sort(fresh.begin(), fresh.end(), [common](const TKeyed& a, const TKeyed& b) {
      if (a.key != b.key) return a.key < b.key;
      return FoldedLess(std::string_view(a.file->name).substr(common),
                        std::string_view(b.file->name).substr(common));
    });
    plan_.steps.reserve(fresh.size());
    for (const TKeyed& keyed : fresh) {
      const TFoundFile* f = keyed.file;
      TChainStep step;
      step.file = f;
      std::string resized;
      if (!f->regular) {
        step.skip = true;
      } else if (HeldWhole(f->name, f->examined ? f->size : -1, resized)) {
        step.held = true;
      } else {
        step.resized = Detour(std::move(resized));
        THeld* there = held_.Find(f->name);
        if (there && there->name != f->name) step.replaced = Detour(destFolder_ + std::string(there->name));
        // The copy takes the disk's file's place, under the source's name.
        const THeld planned{f->name, f->examined ? f->size : SizeOf(src_.folder + f->name)};
        if (there)
          *there = planned;
        else
          held_.Add(planned);
      }
      plan_.steps.push_back(std::move(step));
    }
  }

  // The index of a step's path among the plan's detours; 0 for none.
  uint32_t Detour(std::string path) {
    if (path.empty()) return 0;
    plan_.detours.push_back(std::move(path));
    return static_cast<uint32_t>(plan_.detours.size() - 1);
  }

  const TVolumeJob& job_;
  const TSourceChain& src_;
  const std::string& destFolder_;
  const std::vector<TFoundFile>& destFiles_;
  THeldNames held_;
  TRotationPlan plan_;
};

}  // namespace

TRotationPlan PlanRotation(const TVolumeJob& job, const TSourceChain& source, const std::string& destFolder,
                           const std::vector<TFoundFile>& destFiles) {
  return TPlanner(job, source, destFolder, destFiles).Plan();
}

}  // namespace tavik
