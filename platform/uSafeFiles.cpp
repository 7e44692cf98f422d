#include "platform/uSafeFiles.h"

#include "platform/uErrors.h"

namespace tavik {

bool ReadFileWithin(const std::string& path, size_t limit, std::string& content, std::string& why, int& err) {
  content.clear();
  TFile f = OpenRegularFile(path, TRegularOpen::Read, why, err);
  if (!f.IsOpen()) return false;
  std::string text(limit, '\0');
  size_t got = 0;
  while (got < text.size()) {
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
