#pragma once
// What is typed at a terminal (Windows: a console) for a password, and what the program writes
// for a person to read there.
#include <memory>

namespace tavik {

// From now on, standard output and error (std::cout, std::cerr, std::clog, all UTF-8 inside) reach
// a person as written: Windows writes what goes to a console as UTF-16 through the console's own
// call, so a console in any code page (437, 850, 1252) shows "Süd" as "Süd"; what goes to a pipe or
// a file stays the UTF-8 bytes. POSIX: nothing to do, a terminal takes the bytes.
void WriteUnicodeToConsoles();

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
