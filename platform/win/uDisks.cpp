#include "platform/uDisks.h"

#include <windows.h>

#include <vector>

#include "platform/win/uWin.h"

namespace tavik {

bool RealPath(const std::string& path, std::string& real) {
  // A folder opens only with backup semantics; looking needs no access to the data.
  const HANDLE h = CreateFileW(win::FilePathW(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Room for the longest path there is.
  std::vector<wchar_t> buf(32768);
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  const DWORD why = n == 0 ? GetLastError() : 0;
  CloseHandle(h);
  // Some systems (Wine) cannot name an open folder past 260 characters: it is there, so its full
  // name as written stands for it.
  if (why == ERROR_MORE_DATA) {
    const std::wstring written = win::FilePathW(path);
    n = GetFullPathNameW(written.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  }
  if (n == 0 || n >= buf.size()) return false;
  std::wstring w(buf.data(), n);
  // The name as users write it: "C:\..." and "\\server\share\...", not the \\?\ form.
  if (w.rfind(L"\\\\?\\UNC\\", 0) == 0)
    w = L"\\\\" + w.substr(8);
  else if (win::IsLongForm(w) && w.size() < MAX_PATH + 4)
    w = w.substr(4);
  real = win::Narrow(w);
  return true;
}

std::string SystemDiskRoot() {
  wchar_t folder[MAX_PATH] = {};
  const UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
  if (n < 2 || n >= MAX_PATH || folder[1] != L':') return "C:\\";
  return win::Narrow(std::wstring(folder, 2)) + "\\";
}

// Windows keeps no table of where disks belong: the folder's volume itself says whether it is
// there. A drive letter whose disk was pulled, or a folder a volume was mounted on, cannot be
// opened (RealPath fails first) or names no volume; a folder of the system disk is there, and is
// told by its serial number. The volume's own details are not asked for: Wine gives none for a
// drive letter it maps onto a folder.
bool VolumePresent(const std::string& realFolder, const std::string&) {
  const std::wstring folder = win::FilePathW(realFolder);
  std::vector<wchar_t> mountPoint(folder.size() + 2);
  return GetVolumePathNameW(folder.c_str(), mountPoint.data(), static_cast<DWORD>(mountPoint.size())) !=
         FALSE;
}

bool IdentityFileVouchesForSystemDiskFolder() {
  return false;
}

}  // namespace tavik
