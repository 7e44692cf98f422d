/*
 * Shared helpers for path text, folder creation and existence checks, number parsing, ASCII case
 * folding, list splitting, wildcard name matching, folder listing, date formatting, and thin
 * wrappers over platform and UI services. Path helpers split a path at its last separator, and
 * FindFiles and ListFiles split their mask that way before testing each listed name with
 * MatchesMask. The functions keep no state between calls.
 */
#include "QorvLib/uQorvFiles.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "platform/uUiServices.h"

namespace tavik {

std::string RightText(const std::string& s, size_t n) {
  // When n reaches the length the whole text comes back; "abcdef" with n 2 gives "ef".
  return s.size() <= n ? s : s.substr(s.size() - n);
}

std::string IncludeTrailingSeparator(const std::string& path) {
  // Only the last character is checked, so an empty path becomes just the separator.
  if (!path.empty() && IsPathDelim(path.back())) return path;
  return path + PathDelim;
}

std::string RemoveTrailingSeparator(const std::string& path) {
  // Only one separator is removed: "a//" gives "a/".
  if (!path.empty() && IsPathDelim(path.back())) return path.substr(0, path.size() - 1);
  return path;
}

bool DiskSpace(const std::string& folder, int64_t& freeBytes, int64_t& totalBytes) {
  return FreeSpace(folder, freeBytes, totalBytes);
}

bool FolderExists(const std::string& path) {
  TFileInfo info;
  return !path.empty() && PathInfo(path, info) && info.kind == TFileKind::Folder;
}

std::string FolderNotThereLine(const std::string& what, const std::string& path) {
  TFileInfo info;
  // Empty paths, paths PathInfo can read (something is there but is not a folder) and missing-file
  // errors all give "not found"; any other error gives the system's reason.
  if (path.empty() || PathInfo(path, info) || MissingFileCode(LastFileError()))
    return what + " " + path + " not found";
  return what + " " + path + " cannot be reached: " + SysErrorMessage(LastFileError());
}

bool FileExists(const std::string& path) {
  TFileInfo info;
  // Any kind other than a folder counts, links and devices included.
  return !path.empty() && PathInfo(path, info) && info.kind != TFileKind::Folder;
}

bool WriteAll(int fd, const char* data, size_t size, int& err) {
  return WriteToDescriptor(fd, data, size, err);
}

bool ForceFolders(const std::string& path, int mode) {
  if (path.empty()) return false;
  const std::string p = RemoveTrailingSeparator(path);
  // The only root here is "/", which the line above turned into the empty text; short paths
  // such as "bk" or "/b" are folders like any other.
  if (p.empty() || FolderExists(p)) return true;
  // Parents are made first, from the top down: "a/b/c" recurses to "a/b" and then to "a", whose
  // parent is empty. The parent != p test stops a recursion that would make no progress.
  const std::string parent = RemoveTrailingSeparator(ExtractFilePath(p));
  if (!parent.empty() && parent != p && !ForceFolders(parent, mode)) return false;
  // A failed MakeFolder still succeeds if the folder exists by now, for instance when it was made
  // between the check and the call.
  return MakeFolder(p, mode) || FolderExists(p);
}

int CreatedFolderMode(const std::string& like) {
  TFileInfo info;
  if (!PathInfo(like.empty() ? "." : like, info)) return -1;
  // Mode 0500 gives 0700, 0444 gives 0744 and 0755 stays 0755.
  return static_cast<int>((info.mode & 0777) | 0300);
}

int64_t TextToInt64(const std::string& text) {
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars takes no leading '+', so one is skipped unless a '-' follows it; "+42" gives 42,
  // while "+-5" and "+" alone fail and give 0.
  if (b != e && *b == '+' && b + 1 != e && b[1] != '-') ++b;
  auto [ptr, ec] = std::from_chars(b, e, v);
  // Empty text, trailing characters and out-of-range values all give 0, so "42x" and
  // "99999999999999999999" both give 0.
  if (ec != std::errc() || ptr != e || b == e) return 0;
  return v;
}

double TextToFloatOr0(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // strtod skips leading blanks but anything left after the number gives 0, as does an
  // out-of-range value that sets errno.
  if (errno != 0 || end != text.c_str() + text.size()) return 0;
  return v;
}

std::string ExtractFileName(const std::string& path) {
  size_t p = path.find_last_of(PathDelims);
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string ExtractFilePath(const std::string& path) {
  size_t p = path.find_last_of(PathDelims);
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string ExtractFileExt(const std::string& path) {
  std::string name = ExtractFileName(path);
  size_t p = name.find_last_of('.');
  // Only the name part is searched, so "a.b/c" gives "" and "x.tar.gz" gives ".gz".
  return p == std::string::npos ? std::string() : name.substr(p);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  std::string ext0 = ExtractFileExt(path);
  // The old extension is cut and ext appended: "a/x.txt" with ".log" gives "a/x.log", and a name
  // without one simply gets ext added.
  return path.substr(0, path.size() - ext0.size()) + ext;
}

std::string LowerCase(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool SameText(const std::string& a, const std::string& b) {
  return LowerCase(a) == LowerCase(b);
}

int CompareText(const std::string& a, const std::string& b) {
  std::string x = LowerCase(a), y = LowerCase(b);
  // Both sides are folded, then compared byte by byte.
  return x < y ? -1 : (x == y ? 0 : 1);
}

std::string Trim(const std::string& s) {
  // Bytes above 127 are not stripped, because the cast keeps them apart from the control range.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

namespace {
bool IsBlankOrControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // NUL is not counted, so it stays inside an unquoted entry.
  return u >= 1 && u <= 32;
}
}  // namespace

std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> entries;
  const size_t n = value.size();
  size_t p = 0;
  auto skipBlanks = [&] {
    while (p < n && IsBlankOrControl(value[p])) ++p;
  };
  skipBlanks();
  while (p < n) {
    std::string entry;
    // An unclosed quote takes the rest of the text as the entry.
    if (value[p] == '"') {
      ++p;
      while (p < n) {
        if (value[p] == '"') {
          if (p + 1 < n && value[p + 1] == '"') {
            entry += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        entry += value[p++];
      }
    } else {
      size_t start = p;
      while (p < n && value[p] != ',' && !IsBlankOrControl(value[p])) ++p;
      entry = value.substr(start, p - start);
    }
    entries.push_back(std::move(entry));
    skipBlanks();
    if (p < n && value[p] == ',') {
      // Consecutive commas give empty entries too: ",," yields three, and `a, "b ""c""",` yields
      // a, b "c" and an empty one.
      if (p + 1 == n) entries.emplace_back();
      ++p;
      skipBlanks();
    }
  }
  return entries;
}

namespace {
char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
}  // namespace

bool MatchesMask(const std::string& name, const std::string& pattern) {
  // Folded letter by letter: a listing of thousands of names is matched without a copy each.
  const std::string& n = name;
  const std::string& p = pattern;
  // starP is the last '*' seen and starN the name position it absorbs up to; on a mismatch the
  // star takes one more character and matching resumes. "*.txt" against "a.b.txt" backtracks twice
  // before the tail matches.
  size_t ni = 0, pi = 0, starP = std::string::npos, starN = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || FoldAscii(p[pi]) == FoldAscii(n[ni]))) {
      ++ni;
      ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      starP = pi++;
      starN = ni;
    } else if (starP != std::string::npos) {
      pi = starP + 1;
      ni = ++starN;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

namespace {
// Names of folder matching pattern, in the order the folder listing gives them.
bool ListMatching(const std::string& folder, const std::string& pattern, std::vector<TListedName>& out,
                  bool withTimes = true, int* listErr = nullptr) {
  int err = 0;
  // Only matching names come back, and err is handed out only when the listing fails.
  const bool listed = ListFolder(
      folder, [&](const std::string& name) { return MatchesMask(name, pattern); }, withTimes, out, err);
  if (!listed && listErr) *listErr = err;
  return listed;
}
}  // namespace

bool FindFiles(const std::string& mask, std::vector<std::string>* files, unsigned attrs, bool recurse) {
  // A null list is refused with an exception rather than a false return.
  if (files == nullptr) throw EAssertionFailed("Assertion failed: file list is nil (uQorvFiles)");
  std::string folder = ExtractFilePath(mask);
  std::string pattern = ExtractFileName(mask);
  std::vector<TListedName> entries;
  if (!ListMatching(folder, pattern, entries)) return false;
  for (const TListedName& e : entries) {
    // Entries whose details could not be read are skipped.
    if (e.infoErr != 0) continue;
    if (e.info.kind == TFileKind::Folder) {
      // Listed folders have already passed the pattern, so "*.txt" descends only into folders
      // whose names match it; what the recursive call returns is ignored.
      if (recurse && (attrs & faDirectory))
        FindFiles(IncludeTrailingSeparator(folder) + e.name + PathDelim + pattern, files, attrs, recurse);
      continue;
    }
    files->push_back(IncludeTrailingSeparator(folder) + e.name);
  }
  // True when this folder had any match, even if every match was a folder or could not be
  // examined.
  return !entries.empty();
}

std::vector<TFoundFile> ListFiles(const std::string& mask, bool withTimes, int* listErr) {
  std::vector<TFoundFile> r;
  // Cleared first, so a caller sees 0 after a successful listing.
  if (listErr) *listErr = 0;
  const std::string pattern = ExtractFileName(mask);
  int err = 0;
  // Each name goes straight into the result: a chain's folder is never held as two listings.
  const bool listed = ListFolderEach(
      ExtractFilePath(mask), [&](const std::string& name) { return MatchesMask(name, pattern); }, withTimes,
      [&](TListedName& e) {
        // Folders are dropped, and examined is set only when times were requested and the entry's
        // details were read.
        if (e.info.kind != TFileKind::Folder)
          r.push_back({std::move(e.name), e.info.modified.sec, e.info.size, e.infoErr,
                       e.info.kind == TFileKind::Regular, withTimes && e.infoErr == 0});
      },
      err);
  if (!listed && listErr) *listErr = err;
  return r;
}

int WeekdayIndex(TDateTime t) {
  return ToLocal(t).weekday;
}

namespace {
std::string Two(int v) {
  char b[8];
  // Only the last two digits are kept: year 2024 gives "24".
  std::snprintf(b, sizeof b, "%02d", v % 100);
  return b;
}
}  // namespace

std::string FormatDateTime(const std::string& pattern, TDateTime t) {
  TLocalTime lt = ToLocal(t);
  std::string out;
  bool afterHour = false;  // "mm" right after an hour (only non-letters between) means minutes
  for (size_t i = 0; i < pattern.size();) {
    auto at = [&](const char* tok) { return pattern.compare(i, std::strlen(tok), tok) == 0; };
    char c = pattern[i];
    // "yyyy" is tried before "yy", or a four-letter year would print the two-digit year twice
    // ("2424").
    if (at("yyyy")) {
      out += std::to_string(lt.year);
      i += 4;
      afterHour = false;
    } else if (at("yy")) {
      out += Two(lt.year);
      i += 2;
      afterHour = false;
    } else if (at("dd")) {
      out += Two(lt.day);
      i += 2;
      afterHour = false;
    } else if (at("hh") || at("HH")) {
      out += Two(lt.hour);
      i += 2;
      afterHour = true;
    } else if (at("mm") || at("MM")) {
      // "hh:mm" gives minutes and "dd/mm" gives the month; "hhxmm" gives the month, because the
      // letter between resets afterHour.
      out += afterHour ? Two(lt.minute) : Two(lt.month);
      i += 2;
      afterHour = false;
    } else if (at("nn")) {
      out += Two(lt.minute);
      i += 2;
      afterHour = false;
    } else if (at("ss") || at("SS")) {
      out += Two(lt.second);
      i += 2;
      afterHour = false;
    } else if (at("zzz")) {
      char b[8];
      std::snprintf(b, sizeof b, "%03d", lt.msec);
      out += b;
      i += 3;
      afterHour = false;
    } else {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) afterHour = false;
      out += c;
      ++i;
    }
  }
  return out;
}

std::string SpecialFolderPath(TSpecialFolder which) {
  return SpecialFolderOs(which);
}

std::string UserAppDataFolder() {
  std::string p = SpecialFolderPath(TSpecialFolder::UserAppData);
  // An empty result stays empty instead of becoming a lone separator.
  return p.empty() ? p : IncludeTrailingSeparator(p);
}

std::string LocalComputerName() {
  return HostComputerName();
}
std::string LocalUserName() {
  return Trim(LoginUserName());
}

void OpenUrl(const std::string& address) {
  // At most the first 400 bytes are passed on.
  std::string a = address.substr(0, 400);
  // The desktop's own handler decides the browser; there is nothing sensible to try after it.
  OpenWithDefaultHandler(a);
}

void ShowInfo(const std::string& text) {
  Ui().ShowInfo(text);
}

void WarnAndAbort(const std::string& text) {
  std::string t = text;
  // A missing final full stop is added before the warning, and the exception that follows means
  // the function never returns.
  if (t.empty() || t.back() != '.') t += '.';
  Ui().ShowWarning(t);
  throw ESilentAbort();
}

}  // namespace tavik
