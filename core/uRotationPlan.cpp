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

// Negative, zero or positive as a comes before, with or after b, blind to the case of ASCII letters.
int FoldedCompare(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(Folded(a[i])), y = static_cast<unsigned char>(Folded(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Asks the processor for what the walks below read some steps on, while they wait for nothing.
void Prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// A file of the disk by its name in any case, with the name it has there; a copy the plan makes
// stands in with the size it will have. The names are the listings', which outlive the plan.
struct THeld {
  const std::string* name = nullptr;
  int64_t plannedSize = -1;
};

// Names are ordered first by their first folded bytes after the start all the chain's names share
// (`NameKey`), kept beside each, and then by the rest of each: a chain of 100,000 names, each in
// an allocation of its own, is not read name by name at every comparison.
int FoldedOrder(uint64_t keyA, std::string_view restA, uint64_t keyB, std::string_view restB) {
  return keyA != keyB ? (keyA < keyB ? -1 : 1) : FoldedCompare(restA, restB);
}

// The disk's names that may be the chain's, in the chain's order, for the chain's steps to find
// theirs by walking along them once: looked up one by one, in a table, each of 100,000 names
// costs a wait for memory or three.
class TDiskNames {
 public:
  // Only the names that begin with the chain's first common bytes, in any case, can be a step's.
  TDiskNames(const std::vector<TFoundFile>& files, std::string_view chain, size_t common) : common_(common) {
    for (const TFoundFile& f : files)
      if (f.name.size() >= common &&
          FoldedCompare(std::string_view(f.name).substr(0, common), chain.substr(0, common)) == 0)
        names_.push_back({NameKey(std::string_view(f.name).substr(common), true), THeld{&f.name}});
    // Of names of one fold, the first listed stands: the listing's own order, that of the names'
    // places in it, comes last.
    std::sort(names_.begin(), names_.end(), [this](const TEntry& a, const TEntry& b) {
      const int order = FoldedOrder(a.key, Rest(a), b.key, Rest(b));
      return order != 0 ? order < 0 : std::less<const std::string*>()(a.held.name, b.held.name);
    });
  }

  // The disk's file under a name in any case, by its key and rest; asked for in the order above,
  // never backwards.
  THeld* Seek(uint64_t key, std::string_view rest) {
    for (; next_ < names_.size(); ++next_) {
      // A name is asked for twice as far on as its bytes, which are found through it.
      if (next_ + 2 * Ahead < names_.size()) Prefetch(names_[next_ + 2 * Ahead].held.name);
      if (next_ + Ahead < names_.size()) Prefetch(names_[next_ + Ahead].held.name->data());
      const int order = FoldedOrder(names_[next_].key, Rest(names_[next_]), key, rest);
      if (order == 0) return &names_[next_].held;
      if (order > 0) break;
    }
    return nullptr;
  }

  // How many names on the walks ask for theirs to be read.
  static constexpr size_t Ahead = 8;

 private:
  struct TEntry {
    uint64_t key;
    THeld held;  // a planned copy keeps the name's fold, so its place in the order
  };
  std::string_view Rest(const TEntry& e) const { return std::string_view(*e.held.name).substr(common_); }

  size_t common_;
  std::vector<TEntry> names_;
  size_t next_ = 0;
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
           const std::vector<TFoundFile>& destFiles, int64_t freeBytes)
      : job_(job), src_(source), destFolder_(destFolder), destFiles_(destFiles), freeBytes_(freeBytes) {}

  TRotationPlan Plan() {
    if (!PlanFulls()) return std::move(plan_);
    PlanRoom();
    if (plan_.noRoom.empty()) PlanChain();
    return std::move(plan_);
  }

 private:
  // Whether held, the disk's file under name in any case (none: nullptr), is a whole copy of a
  // source of size bytes (-1: of the source's file of that name, looked at only when the disk
  // has one). A file there that is not its size (cut short before copies were whole, or a link
  // planted there) goes into resized, to be copied again through the temporary name.
  bool HeldWhole(const THeld* held, std::string_view name, int64_t size, std::string& resized) {
    if (!held) return false;
    if (size < 0) size = SizeOf(src_.folder + std::string(name));
    std::string path;
    path.reserve(destFolder_.size() + held->name->size());
    path.append(destFolder_).append(*held->name);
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
    // The first of the disk's names of its fold stands for the newest image.
    THeld latest;
    for (const TFoundFile& f : destFiles_)
      if (FoldedCompare(f.name, latestName) == 0) {
        latest.name = &f.name;
        break;
      }
    bool present = false;
    for (const std::string& f : fulls) {
      std::string resized;
      if (!SameText(ExtractFileName(f), latestName)) {
        plan_.olderFulls.push_back(f);
      } else if (HeldWhole(latest.name ? &latest : nullptr, latestName, src_.latest.size, resized)) {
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
    const int64_t freeBytes = plan_.copyLatest ? freeBytes_ : 0;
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
    const std::string& chain = src_.chainName;
    const size_t common = chain.find_first_of("*?") == std::string::npos ? chain.size() : 0;
    struct TKeyed {
      uint64_t key;
      const TFoundFile* file;
    };
    const auto rest = [common](const TFoundFile* f) { return std::string_view(f->name).substr(common); };
    std::vector<TKeyed> fresh;
    const auto take = [&](const std::string& mask) {
      for (const TFoundFile& f : src_.files)
        if (MatchesMask(f.name, mask)) fresh.push_back({NameKey(rest(&f), true), &f});
    };
    take(chain + "*.spi");
    plan_.incrementalsInSource = fresh.size();
    take(chain + "*.md5");
    // Names of one fold in the source's listing order, that of the files' places in it.
    std::sort(fresh.begin(), fresh.end(), [&](const TKeyed& a, const TKeyed& b) {
      const int order = FoldedOrder(a.key, rest(a.file), b.key, rest(b.file));
      return order != 0 ? order < 0 : std::less<const TFoundFile*>()(a.file, b.file);
    });
    TDiskNames disk(destFiles_, chain, common);
    // Names of one fold follow each other in that order, so the copy planned under the last name
    // not on the disk is the only one a step can meet again.
    THeld added;
    uint64_t addedKey = 0;
    plan_.steps.reserve(fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (i + 2 * TDiskNames::Ahead < fresh.size()) Prefetch(fresh[i + 2 * TDiskNames::Ahead].file);
      if (i + TDiskNames::Ahead < fresh.size()) Prefetch(fresh[i + TDiskNames::Ahead].file->name.data());
      const TFoundFile* f = fresh[i].file;
      TChainStep step;
      step.file = f;
      THeld* there = added.name && FoldedOrder(addedKey, std::string_view(*added.name).substr(common),
                                               fresh[i].key, rest(f)) == 0
                         ? &added
                         : disk.Seek(fresh[i].key, rest(f));
      std::string resized;
      if (!f->regular) {
        step.skip = true;
      } else if (HeldWhole(there, f->name, f->examined ? f->size : -1, resized)) {
        step.held = true;
      } else {
        step.resized = Detour(std::move(resized));
        if (there && *there->name != f->name) step.replaced = Detour(destFolder_ + *there->name);
        // The copy takes the disk's file's place, under the source's name.
        const THeld planned{&f->name, f->examined ? f->size : SizeOf(src_.folder + f->name)};
        if (there) {
          *there = planned;
        } else {
          added = planned;
          addedKey = fresh[i].key;
        }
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
  const int64_t freeBytes_;
  TRotationPlan plan_;
};

}  // namespace

TRotationPlan PlanRotation(const TVolumeJob& job, const TSourceChain& source, const std::string& destFolder,
                           const std::vector<TFoundFile>& destFiles, int64_t freeBytes) {
  return TPlanner(job, source, destFolder, destFiles, freeBytes).Plan();
}

}  // namespace tavik
