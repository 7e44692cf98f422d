#include "core/uManifest.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "QorvLib/uQorvFileCopier.h"
#include "QorvLib/uQorvFiles.h"
#include "core/uNameOrder.h"
#include "core/uRunOutput.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "platform/uSafeFiles.h"
#include "platform/uSha256.h"
#include "platform/uSystem.h"

namespace tavik {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool TDigest::FromHex(std::string_view hex, TDigest& out) {
  if (hex.size() != 64) return false;
  TDigest d;
  for (size_t i = 0; i < d.bytes_.size(); ++i) {
    const int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    d.bytes_[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  out = d;
  return true;
}

std::string TDigest::Hex() const {
  return HexOf(bytes_.data(), bytes_.size());
}

bool TManifest::Listable(std::string_view name) {
  // sha256sum escapes these with a leading backslash; image names never hold them. A name with a
  // folder in it would lead a read or a repair out of the destination.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("\\\n\r/") == std::string_view::npos;
}

bool TManifest::ChainFile(const std::string& name, const std::string& volume) {
  return MatchesMask(name, volume + "*.spf") || MatchesMask(name, "*.spi") || MatchesMask(name, "*.md5");
}

size_t TManifest::ReadBound(const std::string& folder) {
  // sha256sum's longest line: 64 digits, two blanks, a name of up to 255 bytes, its line end.
  constexpr size_t LongestLine = 64 + 2 + 255 + 2;
  // Counted as they are read, never listed: the folder of a long chain holds 100,000 names.
  size_t names = 0;
  int err = 0;
  ListFolderEach(
      folder,
      [&](const std::string&) {
        ++names;
        return false;
      },
      false, [](TListedName&) {}, err);
  return 64 * 1024 + LongestLine * names;
}

bool TManifest::Read(const std::string& folder, std::string& why) {
  Entries.clear();
  Unusable.clear();
  Found = false;
  const std::string path = folder + FileName;
  const size_t bound = ReadBound(folder);
  size_t number = 0, total = 0;
  // Parsed as it is read: a manifest of 100,000 lines is not held whole beside its entries.
  const auto parse = [&](std::string_view all) {
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      if (end == std::string_view::npos) end = all.size();
      std::string_view line = all.substr(at, end - at);
      at = end + 1;
      ++number;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // "<hex>  <name>", or "<hex> *<name>" as sha256sum writes in binary mode.
      TDigest digest;
      const bool shaped = line.size() >= 67 && line[64] == ' ' && (line[65] == ' ' || line[65] == '*');
      if (shaped && TDigest::FromHex(line.substr(0, 64), digest) && Listable(line.substr(66))) {
        Enter(std::string(line.substr(66)), digest);
      } else if (!Trim(std::string(line)).empty())
        Unusable.push_back("line " + std::to_string(number) + ": " + EscapeControls(std::string(line)));
    }
  };
  int err = 0;
  const bool read = ReadLinesWithin(path, bound + 1, parse, total, why, err);
  if (!read || total > bound) {
    Entries.clear();
    Unusable.clear();
    if (!read) return MissingFileCode(err);
    why = "it is longer than " + std::to_string(bound) + " bytes, more than the folder's files can fill";
    return false;
  }
  Found = true;
  return true;
}

void TManifest::Enter(std::string name, const TDigest& digest) {
  if (!Entries.empty() && std::prev(Entries.end())->first < name)
    Entries.emplace_hint(Entries.end(), std::move(name), digest);
  else
    Entries.insert_or_assign(std::move(name), digest);
}

void TManifest::Write(const std::string& folder) const {
  const std::string path = folder + FileName;
  auto fail = [&](int err) { throw EInOutError("Cannot write " + path + ": " + SysErrorMessage(err)); };
  if (Entries.empty()) {
    if (!RemoveFile(path) && !MissingFileCode(LastFileError())) fail(LastFileError());
    return;
  }
  const std::string temp = TQorvFileCopier::PartialPath(path);
  RemoveFile(temp);
  // Created anew, so nothing planted at the temporary name is written through.
  TFile f = TFile::CreateNew(temp, ShareRead, 0644);
  if (!f.IsOpen()) fail(f.Error());
  // Written a block at a time: the text of a chain of 100,000 incrementals would hold as much
  // memory again as the entries themselves.
  constexpr size_t Block = 64 * 1024;
  std::string text;
  text.reserve(Block + 512);
  bool written = true;
  for (auto it = Entries.begin(); written && it != Entries.end();) {
    text.clear();
    for (; it != Entries.end() && text.size() < Block; ++it)
      text.append(it->second.Hex()).append("  ").append(it->first) += '\n';
    written = f.WriteAll(text.data(), text.size());
  }
  if (!written || !f.Flush() || !f.Close() || !RenameOver(temp, path)) {
    const int err = f.Error() ? f.Error() : LastFileError();
    f.Close();
    RemoveFile(temp);
    fail(err);
  }
  TQorvFileCopier::FlushFolder(folder);
}

TManifestKeeper::TManifestKeeper(TRunOutput& out, TQorvFileCopier& fc, const std::string& destFolder,
                                 const std::string& volume, bool writes, TSourceOf sourceOf)
    : out_(out),
      fc_(fc),
      folder_(destFolder),
      volume_(volume),
      sourceOf_(std::move(sourceOf)),
      writes_(writes),
      hashCopies_(fc.HashCopies),
      onCopied_(fc.OnCopied) {
  std::string why;
  usable_ = manifest_.Read(folder_, why);
  // Rewriting a manifest that could not be read would lose its entries.
  if (!usable_)
    out_.LogLine("Cannot read " + folder_ + TManifest::FileName + ": " + why + "; it is left as it is", true);
  fc_.HashCopies = true;
  fc_.OnCopied = [this](const std::string& dest, const std::string& sha256) {
    std::string name = ExtractFileName(dest);
    TDigest digest;
    if (!TDigest::FromHex(sha256, digest) || !TManifest::Listable(name)) return;
    manifest_.Enter(std::move(name), digest);
    dirty_ = true;
  };
}

void TManifestKeeper::Save() {
  if (!usable_ || !writes_) return;
  if (fc_.CheckDestination) fc_.CheckDestination();
  try {
    manifest_.Write(folder_);
    dirty_ = false;
  } catch (const EQorvError& e) {
    out_.LogLine(e.Message(), true);
  }
}

void TManifestKeeper::Respelled(const std::string& path) {
  dirty_ = manifest_.Entries.erase(ExtractFileName(path)) > 0 || dirty_;
}

void TManifestKeeper::Forget(const std::vector<std::string>& paths,
                             const std::function<bool(const std::string&)>& which) {
  bool dropped = false;
  for (const std::string& p : paths)
    if (!which || which(p)) dropped = manifest_.Entries.erase(ExtractFileName(p)) > 0 || dropped;
  if (dropped) Save();
}

// A file of the chain the run did not copy and the manifest does not list: the copy of a night
// cut short before it wrote the manifest (the copies' entries are written when the volume ends),
// or of a disk from before the manifests. One of its source's size and time, which the copier
// gives a copy before it takes its name, is read back from the disk and its source read too;
// where both give one SHA-256 it is entered, as it would have been when copied. The size and
// time alone would enter a disk's file that went bad or a source rewritten in place; the read of
// both is spent once per file, since an entered file is never looked at again. The names are
// taken out of unlisted and given back.
std::vector<std::string> TManifestKeeper::EnterWholeFiles(std::vector<std::string>& unlisted) {
  std::vector<std::string> entered;
  if (!writes_ || !usable_ || !sourceOf_) return entered;
  std::erase_if(unlisted, [&](const std::string& name) {
    TFileInfo disk, source;
    if (!TManifest::Listable(name) || !PathInfo(folder_ + name, disk, false) ||
        disk.kind != TFileKind::Regular)
      return false;
    const std::string sourcePath = sourceOf_(name);
    if (sourcePath.empty() || !PathInfo(sourcePath, source) || source.kind != TFileKind::Regular ||
        disk.size != source.size || disk.modified.sec < source.modified.sec - 1 ||
        disk.modified.sec > source.modified.sec + 1)
      return false;
    std::string onDisk, original;
    int err = 0;
    TDigest digest;
    if (!TQorvFileCopier::FileSha256(folder_ + name, onDisk, err) ||
        !TQorvFileCopier::FileSha256(sourcePath, original, err) || onDisk != original ||
        !TDigest::FromHex(onDisk, digest))
      return false;
    manifest_.Enter(name, digest);
    dirty_ = true;
    entered.push_back(name);
    return true;
  });
  return entered;
}

TManifestKeeper::~TManifestKeeper() {
  fc_.HashCopies = hashCopies_;
  fc_.OnCopied = onCopied_;
  try {
    if (fc_.CheckDestination) fc_.CheckDestination();
    // The chain's names alone, taken as they are read: a chain of 100,000 files must not cost a
    // listing of them beside the names.
    std::vector<std::string> onDisk;
    int listErr = 0;
    const bool listed = ListFolderEach(
        folder_, [&](const std::string& name) { return TManifest::ChainFile(name, volume_); }, false,
        [&](TListedName& e) {
          if (e.info.kind == TFileKind::Regular) onDisk.push_back(std::move(e.name));
        },
        listErr);
    if (!listed) return;
    SortNames(onDisk);
    std::vector<std::pair<std::string, TDigest>> gone;
    // Both in the same order: one walk along the two.
    auto disk = onDisk.cbegin();
    for (auto it = manifest_.Entries.begin(); it != manifest_.Entries.end();) {
      while (disk != onDisk.cend() && *disk < it->first) ++disk;
      if (disk != onDisk.cend() && *disk == it->first) {
        ++it;
        continue;
      }
      gone.emplace_back(it->first, it->second);
      it = manifest_.Entries.erase(it);
      dirty_ = true;
    }
    // A copy that took the place of a file under another case, on a disk blind to case, may keep
    // the old spelling: its hash follows it there, as long as the entry's own name still leads
    // to that file (which a disk that tells case apart never does). Looked up by their lower case
    // only when entries went: a chain of 100,000 names is not compared name by name.
    if (!gone.empty()) {
      std::unordered_map<std::string, const std::string*> byText;
      for (const std::string& n : onDisk) byText.emplace(LowerCase(n), &n);
      for (auto& [name, digest] : gone) {
        const auto same = byText.find(LowerCase(name));
        if (same != byText.end() && !manifest_.Entries.count(*same->second) && FileExists(folder_ + name))
          manifest_.Entries.insert_or_assign(*same->second, digest);
      }
    }
    std::vector<std::string> unlisted;
    // Again one walk along both, in their common order.
    auto entry = manifest_.Entries.cbegin();
    for (std::string& name : onDisk) {
      while (entry != manifest_.Entries.cend() && entry->first < name) ++entry;
      if (entry == manifest_.Entries.cend() || entry->first != name) unlisted.push_back(std::move(name));
    }
    const std::vector<std::string> entered = EnterWholeFiles(unlisted);
    if (dirty_) Save();
    if (!usable_) return;
    const auto told = [&](const std::vector<std::string>& names, const std::string& what) {
      if (names.empty()) return;
      std::string list;
      for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
      out_.LogLine(std::to_string(names.size()) + (names.size() == 1 ? " file" : " files") + " in " +
                       folder_ + what + list,
                   false);
    };
    told(entered, std::string(" entered in ") + TManifest::FileName + ", found whole against their source: ");
    told(unlisted,
         std::string(" without an entry in ") + TManifest::FileName + " (entered at the next --verify): ");
  } catch (...) {
    // A disk gone or a log that fails: the run reports that itself; a destructor stays quiet.
  }
}

}  // namespace tavik
