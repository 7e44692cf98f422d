#pragma once
// What is typed at a terminal (Windows: a console) for a password.
#include <memory>

namespace tavik {

// While it lives, what is typed on standard input is not shown; only where standard input is a
// terminal (Active), and the echo is put back however the reading ends.
class TNoEcho {
 public:
  TNoEcho();
  ~TNoEcho();
  TNoEcho(const TNoEcho&) = delete;
  TNoEcho& operator=(const TNoEcho&) = delete;
  bool Active() const { return active_; }

 private:
  // The terminal's settings as they were, to be put back.
  struct TSaved;
  std::unique_ptr<TSaved> saved_;
  bool active_ = false;
};

}  // namespace tavik
