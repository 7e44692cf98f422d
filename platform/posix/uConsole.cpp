/*
 * Hides typed input on a terminal while a TNoEcho lives: the constructor saves the settings and
 * clears echo, and the destructor restores them.
 */
#include "platform/uConsole.h"

#include <termios.h>
#include <unistd.h>

namespace tavik {

void WriteUnicodeToConsoles() {}

struct TNoEcho::TSaved {
  termios settings{};
};

TNoEcho::TNoEcho() : saved_(std::make_unique<TSaved>()) {
  // Input that is no terminal, or settings that cannot be read, leaves active_ false, so the
  // destructor restores nothing.
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_->settings) != 0) return;
  termios quiet = saved_->settings;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  active_ = true;
}

TNoEcho::~TNoEcho() {
  if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->settings);
}

}  // namespace tavik
