#include "platform/uSafeFiles.h"

#include <windows.h>

#include "platform/uErrors.h"
#include "platform/win/uWin.h"

namespace tavik {

namespace {
const char* Refusal(TFileKind kind) {
  return kind == TFileKind::Link ? SymbolicLinkText : NotRegularText;
}
}  // namespace

// A reparse point is opened as itself, never followed, and then refused; a device or a pipe put
// at the name is no file on a disk and is refused as well. A new file takes the rights its
// folder hands down, as Windows has no permission bits to give it.
TFile OpenRegularFile(const std::string& path, TRegularOpen how, std::string& why, int& err, unsigned) {
  const bool reading = how == TRegularOpen::Read;
  // A reader shares everything, as a look at a file in use must not stand in the way of its
  // writer; a writer lets others only read until it is done.
  const DWORD share = reading ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_READ;
  const HANDLE h = CreateFileW(win::FilePathW(path).c_str(), reading ? GENERIC_READ : GENERIC_WRITE, share,
                               nullptr, reading ? OPEN_EXISTING : OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const int code = static_cast<int>(GetLastError());
    // A folder cannot be opened as a file at all: it is refused for what it is, as on POSIX.
    TFileInfo info;
    if (code == ERROR_ACCESS_DENIED && PathInfo(path, info, false) && info.kind != TFileKind::Regular) {
      err = 0;
      why = Refusal(info.kind);
    } else {
      err = code;
      why = SysErrorMessage(code);
    }
    return TFile::Adopt(-1, code);
  }
  TFile f = TFile::Adopt(reinterpret_cast<std::intptr_t>(h), 0);
  TFileInfo info;
  if (!f.Info(info) || info.kind != TFileKind::Regular) {
    err = 0;
    why = Refusal(info.kind);
    return {};
  }
  // Emptied only now that it is known to be a file of its own.
  LARGE_INTEGER start{};
  if (how == TRegularOpen::Truncate &&
      (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h))) {
    err = static_cast<int>(GetLastError());
    why = SysErrorMessage(err);
    return {};
  }
  return f;
}

}  // namespace tavik
