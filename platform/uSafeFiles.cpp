#include "platform/uSafeFiles.h"

#include <algorithm>
#include <cstdint>

#include "platform/uErrors.h"

namespace tavik {

bool ReadFileWithin(const std::string& path, size_t limit, std::string& content, std::string& why, int& err) {
  content.clear();
  TFile f = OpenRegularFile(path, TRegularOpen::Read, why, err);
  if (!f.IsOpen()) return false;
  // Room for what the file holds now, grown if it grows: a limit may be far above any file that
  // honours it (a manifest's grows with the folder's names), and a buffer of the limit's size
  // would take its memory whatever the file holds.
  TFileInfo info;
  size_t room = limit;
  if (f.Info(info) && info.size >= 0 && static_cast<uint64_t>(info.size) < limit)
    room = static_cast<size_t>(info.size) + 1;
  std::string text(room, '\0');
  size_t got = 0;
  while (got < limit) {
    if (got == text.size()) text.resize(std::min(limit, std::max<size_t>(2 * text.size(), 64 * 1024)));
    const long long n = f.Read(text.data() + got, text.size() - got);
    if (n < 0) {
      err = f.Error();
      why = SysErrorMessage(err);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  content = std::move(text);
  return true;
}

}  // namespace tavik
