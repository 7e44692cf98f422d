#include "platform/uConsole.h"

#include <windows.h>

#include <algorithm>
#include <iostream>
#include <streambuf>
#include <string>

#include "platform/win/uWin.h"

namespace tavik {

namespace {

// A stream buffer that writes to a console as UTF-16. What it is handed is UTF-8; a character cut
// between two writes waits for its rest.
class TConsoleBuffer : public std::streambuf {
 public:
  explicit TConsoleBuffer(HANDLE console) : console_(console) {}

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) pending_ += static_cast<char>(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    return n;
  }
  int sync() override {
    // The end of the last whole character: a lead byte without all its continuation bytes stays.
    size_t whole = pending_.size();
    for (size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
      const auto c = static_cast<unsigned char>(pending_[pending_.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > back) whole = pending_.size() - back;
      break;
    }
    const std::wstring text = win::Widen(pending_.substr(0, whole));
    pending_.erase(0, whole);
    for (size_t done = 0; done < text.size();) {
      DWORD wrote = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 8192));
      if (!WriteConsoleW(console_, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) return -1;
      done += wrote;
    }
    return 0;
  }

 private:
  HANDLE console_;
  std::string pending_;
};

// The stream's buffer replaced by one for the console, when the handle is a console. The buffers
// live as long as the process: the streams are flushed at its very end.
void ToConsole(DWORD which, std::ostream& stream) {
  const HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || !h || !GetConsoleMode(h, &mode)) return;
  stream.flush();
  stream.rdbuf(new TConsoleBuffer(h));
}

}  // namespace

void WriteUnicodeToConsoles() {
  ToConsole(STD_OUTPUT_HANDLE, std::cout);
  ToConsole(STD_ERROR_HANDLE, std::cerr);
  std::clog.rdbuf(std::cerr.rdbuf());
}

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
