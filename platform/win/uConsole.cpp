#include "platform/uConsole.h"

#include <windows.h>

namespace tavik {

struct TNoEcho::TSaved {
  DWORD mode = 0;
};

TNoEcho::TNoEcho() : saved_(std::make_unique<TSaved>()) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || GetFileType(in) != FILE_TYPE_CHAR || !GetConsoleMode(in, &saved_->mode))
    return;
  SetConsoleMode(in, saved_->mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  active_ = true;
}

TNoEcho::~TNoEcho() {
  if (active_) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_->mode);
}

}  // namespace tavik
