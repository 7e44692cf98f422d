#include "platform/uSafeFiles.h"

#include <algorithm>
#include <cstdint>

#include "platform/uErrors.h"

namespace tavik {

bool ReadFileWithin(const std::string& path, size_t limit, std::string& content, std::string& why, int& err) {
  content.clear();
  size_t total = 0;
  return ReadLinesWithin(
      path, limit, [&](std::string_view piece) { content.append(piece); }, total, why, err);
}

bool ReadLinesWithin(const std::string& path, size_t limit, const std::function<void(std::string_view)>& each,
                     size_t& total, std::string& why, int& err) {
  total = 0;
  TFile f = OpenRegularFile(path, TRegularOpen::Read, why, err);
  if (!f.IsOpen()) return false;
  // A piece at a time, never the limit's size: a limit may be far above any file that honours
  // it (a manifest's grows with the folder's names). Grown only for a line longer than a piece.
  constexpr size_t Piece = size_t{1} << 20;
  std::string buf(std::min(limit, Piece) + 1, '\0');
  size_t have = 0;  // the start of a line not yet ended, at the buffer's start
  while (total < limit) {
    if (have == buf.size()) buf.resize(2 * buf.size());
    const long long n = f.Read(buf.data() + have, std::min(buf.size() - have, limit - total));
    if (n < 0) {
      err = f.Error();
      why = SysErrorMessage(err);
      return false;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    have += static_cast<size_t>(n);
    const size_t end = std::string_view(buf.data(), have).rfind('\n');
    if (end == std::string_view::npos) continue;
    each(std::string_view(buf.data(), end + 1));
    have -= end + 1;
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(end + 1),
              buf.begin() + static_cast<std::ptrdiff_t>(end + 1 + have), buf.begin());
  }
  if (have > 0) each(std::string_view(buf.data(), have));
  return true;
}

}  // namespace tavik
