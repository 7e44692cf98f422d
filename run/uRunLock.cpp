#include "run/uRunLock.h"

#include <chrono>
#include <thread>

#include "notify/uNotifier.h"
#include "platform/uErrors.h"

namespace tavik {

std::string RunLockPath() {
  return SettingsFolder() + "TavikBackup.lock";
}

TRunLock::TRunLock(std::string path) : path_(std::move(path)) {}

TRunLock::~TRunLock() {
  Release();
}

bool TRunLock::TryAcquire() {
  if (Held()) return true;
  holder_ = 0;
  failure_.clear();
  // A start of the program looks at the lock for a moment to rotate its log; a run that
  // starts in that moment waits it out rather than being refused.
  for (int attempt = 0;; ++attempt) {
    bool busy = false;
    int err = 0;
    if (lock_.TryLock(path_, busy, err)) break;
    if (!busy) {
      failure_ = "Cannot open " + path_ + ": " + SysErrorMessage(err);
      return false;
    }
    if (attempt >= 10) {
      // The holder writes its id just after it takes the lock.
      for (int read = 0; holder_ <= 0 && read < 5; ++read) {
        if (read > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        holder_ = static_cast<pid_t>(lock_.ReadNumber());
      }
      lock_.Close();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  lock_.WriteNumber(CurrentProcessId());
  return true;
}

void TRunLock::Release() {
  // The pid stays in the file: a run that finds the lock free never reads it.
  lock_.Close();
}

std::string TRunLock::RefusalText() const {
  if (!failure_.empty()) return failure_;
  return "Another backup run (process " + (holder_ > 0 ? std::to_string(holder_) : std::string("unknown")) +
         ") is in progress";
}

}  // namespace tavik
