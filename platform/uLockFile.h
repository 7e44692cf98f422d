#pragma once
// A file one process at a time holds locked, for as long as it keeps it open: the system lets go
// when the holder ends, however it ends, so a killed run never leaves the lock held (POSIX:
// flock; Windows: LockFileEx on a byte far past the end, so the holder's number stays readable).
#include <cstdint>
#include <string>

namespace tavik {

class TLockFile {
 public:
  TLockFile() = default;
  ~TLockFile();
  TLockFile(const TLockFile&) = delete;
  TLockFile& operator=(const TLockFile&) = delete;

  // Opens path (created for its owner alone, never through a link) and takes the lock without
  // waiting. False when another holds it (busy) or with the system's code in err; the file stays
  // open after a busy answer, so the holder's number can be read.
  bool TryLock(const std::string& path, bool& busy, int& err);
  // The number at the start of the file (the holder writes its process id there), 0 when none.
  long long ReadNumber() const;
  // Puts n, and nothing else, in the file; the lock holds without it.
  void WriteNumber(long long n);
  // Lets go of the lock and closes the file; the number stays in it.
  void Close();
  bool Locked() const { return locked_; }

 private:
  std::intptr_t handle_ = -1;
  bool locked_ = false;
};

// This process's id, as the system names it to administrators.
long long CurrentProcessId();

}  // namespace tavik
