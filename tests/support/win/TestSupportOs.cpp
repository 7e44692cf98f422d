// What the tests' helpers ask of Windows.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/TestSupport.h"

namespace tavik::test {

namespace {
std::wstring W(const std::string& s) {
  return std::filesystem::path(s).wstring();
}

// Seconds since 1970 as the file times Windows keeps (100 ns since 1601).
FILETIME FileTimeOf(long long epochSeconds) {
  const unsigned long long t = (static_cast<unsigned long long>(epochSeconds) + 11644473600ULL) * 10000000ULL;
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}
}  // namespace

TTempDir::TTempDir() {
  const auto base = std::filesystem::temp_directory_path();
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const auto candidate =
        base / ("tavik-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount64() % 1000000) + "-" + std::to_string(attempt));
    if (CreateDirectoryW(candidate.wstring().c_str(), nullptr)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

std::string UnnamedFileIn(const std::string&) {
  return {};
}

void SetEnv(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}

void UnsetEnv(const std::string& name) {
  _putenv_s(name.c_str(), "");
}

void RewriteKeepingTimes(const std::string& path, const std::string& text) {
  const HANDLE h = CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  FILETIME created, accessed, written;
  DWORD done = 0;
  const bool ok = GetFileTime(h, &created, &accessed, &written) &&
                  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) &&
                  SetFileTime(h, nullptr, &accessed, &written);
  CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot rewrite " + path + " keeping its times");
}

void SetMTime(const std::string& path, long long epochSeconds) {
  const HANDLE h = CreateFileW(W(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  const FILETIME t = FileTimeOf(epochSeconds);
  const bool ok = SetFileTime(h, nullptr, &t, &t);
  CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot set the time of " + path);
}

// The check is the Linux side's own sha256sum, so what it accepts here it accepts there: Wine
// starts a Linux program as it is and names the folder as Linux does. It hands such a program
// neither pipes nor an exit code, so the shell leaves both in files of a scratch folder.
bool Sha256sumCheck(const std::string& folder, std::string* output) {
  using TUnixName = char*(CDECL*)(const wchar_t*);
  using TDosName = wchar_t*(CDECL*)(const char*);
  const HMODULE kernel = GetModuleHandleW(L"kernel32");
  const auto unixName =
      reinterpret_cast<TUnixName>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
  const auto dosName =
      reinterpret_cast<TDosName>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
  auto unixPath = [&](const std::string& path) {
    char* name = unixName(W(path).c_str());
    const std::string r = name ? name : "";
    HeapFree(GetProcessHeap(), 0, name);
    return r;
  };
  std::string said = "sha256sum is run only under Wine, which names the folder as Linux does";
  bool passed = false;
  if (wchar_t* shell = unixName && dosName ? dosName("/bin/sh") : nullptr) {
    TTempDir scratch;
    const std::string out = unixPath(scratch / "out"), status = unixPath(scratch / "status");
    const std::string script = "cd '" + unixPath(folder) + "' && sha256sum -c SHA256SUMS >'" + out +
                               "' 2>&1; echo $? >'" + status + ".tmp' && mv '" + status + ".tmp' '" + status +
                               "'";
    std::wstring line = L"\"" + std::wstring(shell) + L"\" -c \"" + W(script) + L"\"";
    HeapFree(GetProcessHeap(), 0, shell);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    said = "sha256sum could not be started";
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
      said = "sha256sum did not finish within 60 s";
      for (int waited = 0; waited < 600; ++waited) {
        std::ifstream done(scratch / "status");
        int code = -1;
        if (done >> code) {
          passed = code == 0;
          std::ifstream in(scratch / "out", std::ios::binary);
          said.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          break;
        }
        Sleep(100);
      }
    }
  }
  if (output) *output = said;
  return passed;
}

TScopedTz::TScopedTz(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    saved_ = old;
    had_ = true;
  }
  _putenv_s("TZ", tz);
  _tzset();
}

TScopedTz::~TScopedTz() {
  _putenv_s("TZ", had_ ? saved_.c_str() : "");
  _tzset();
}

}  // namespace tavik::test
