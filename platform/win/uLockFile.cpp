#include "platform/uLockFile.h"

#include <windows.h>

#include <cstdlib>

#include "platform/win/uWin.h"

namespace tavik {

namespace {
HANDLE H(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// The locked byte lies far past any number written, so the holder's number stays readable: a
// locked range refuses other handles' reads of it.
OVERLAPPED LockedByte() {
  OVERLAPPED at{};
  at.OffsetHigh = 0x40000000;
  return at;
}
}  // namespace

TLockFile::~TLockFile() {
  Close();
}

// The file takes the rights its folder (the settings folder, administrators' and SYSTEM's) hands
// down; a reparse point at the name is opened as itself and locks nothing of another file.
bool TLockFile::TryLock(const std::string& path, bool& busy, int& err) {
  Close();
  busy = false;
  const HANDLE h = CreateFileW(win::FilePathW(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = static_cast<int>(GetLastError());
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  OVERLAPPED at = LockedByte();
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    err = static_cast<int>(GetLastError());
    busy = err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING;
    if (!busy) Close();
    return false;
  }
  locked_ = true;
  return true;
}

long long TLockFile::ReadNumber() const {
  char buf[32] = {};
  OVERLAPPED at{};
  DWORD got = 0;
  if (handle_ == -1 || !ReadFile(H(handle_), buf, sizeof buf - 1, &got, &at) || got == 0) return 0;
  return std::strtoll(buf, nullptr, 10);
}

void TLockFile::WriteNumber(long long n) {
  const std::string text = std::to_string(n) + "\r\n";
  LARGE_INTEGER start{};
  DWORD done = 0;
  // The number is only there to be named to a second run; the lock holds without it.
  if (SetFilePointerEx(H(handle_), start, nullptr, FILE_BEGIN) && SetEndOfFile(H(handle_)))
    WriteFile(H(handle_), text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

void TLockFile::Close() {
  if (handle_ == -1) return;
  if (locked_) {
    OVERLAPPED at = LockedByte();
    UnlockFileEx(H(handle_), 0, 1, 0, &at);
  }
  CloseHandle(H(handle_));
  handle_ = -1;
  locked_ = false;
}

long long CurrentProcessId() {
  return GetCurrentProcessId();
}

}  // namespace tavik
