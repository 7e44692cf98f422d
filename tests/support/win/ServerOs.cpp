// Under Wine the host's tools are Linux programs: Wine starts them, but hands back no process to
// wait for or to end, and no pipe to read. So each runs inside a small shell that writes its
// output to a file, ends it when the test removes its "running" file (or after a time no test
// takes), and then says that it is done.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before it.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/uClock.h"
#include "tests/support/ServerOs.h"
#include "tests/support/TestSupport.h"
#include "tests/support/win/CommandLine.h"

namespace tavik::test::os {

namespace {
SOCKET S(TSock s) {
  return static_cast<SOCKET>(s);
}

void StartWinsock() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  if (!started) throw std::runtime_error("Winsock does not start");
}

std::wstring W(const std::string& s) {
  return std::filesystem::path(s).wstring();
}

// Starts the shell with a script and its arguments; the shell's own output goes nowhere, so the
// test runner never waits for a program the test left behind.
void StartShell(const std::string& script, const std::vector<std::string>& args) {
  std::wstring line = QuotedArgument(L"/bin/sh") + L" -c " +
                      QuotedArgument(W("exec </dev/null >/dev/null 2>&1; " + script)) + L" sh";
  for (const std::string& a : args) line += L" " + QuotedArgument(W(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    throw std::runtime_error("cannot start the host's shell (error " + std::to_string(GetLastError()) + ")");
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
}

bool WaitForFile(const std::string& path, int waitMs) {
  const int64_t deadline = MonotonicMs() + waitMs;
  std::error_code ec;
  while (!std::filesystem::exists(W(path), ec)) {
    if (MonotonicMs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ReadIfThere(const std::string& path) {
  try {
    return ReadFile(path);
  } catch (const std::runtime_error&) {
    return {};
  }
}

// The longest a program started for a test may outlive a test that never stopped it.
constexpr const char* kLifetimeTicks = "3000";  // of 0.1 s
}  // namespace

TSock ListenLoopback(int& port, int backlog, int rcvBuf) {
  StartWinsock();
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed: " + std::to_string(WSAGetLastError()));
  if (rcvBuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvBuf), sizeof rcvBuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    const int err = WSAGetLastError();
    closesocket(s);
    throw std::runtime_error("cannot listen on 127.0.0.1: error " + std::to_string(err));
  }
  port = ntohs(sa.sin_port);
  return static_cast<TSock>(s);
}

TSock AcceptWithin(TSock listener, int waitMs) {
  if (!WaitReadable(listener, waitMs)) return kNoSock;
  const SOCKET c = accept(S(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) return kNoSock;
  const BOOL on = TRUE;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<TSock>(c);
}

bool WaitReadable(TSock s, int waitMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(S(s), &readable);
  timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, waitMs < 0 ? nullptr : &tv) > 0;
}

long Receive(TSock s, char* buffer, size_t count, bool dontWait) {
  if (dontWait && !WaitReadable(s, 0)) return -1;
  const int n = recv(S(s), buffer, count > 0x40000000 ? 0x40000000 : static_cast<int>(count), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void SendAll(TSock s, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t left = bytes.size() - done;
    const int n = send(S(s), bytes.data() + done, left > 0x40000000 ? 0x40000000 : static_cast<int>(left), 0);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ShutdownSock(TSock s) {
  shutdown(S(s), SD_BOTH);
}

void CloseSock(TSock s) {
  if (s != kNoSock) closesocket(S(s));
}

std::string HostPath(const std::string& path) {
  using TUnixName = char*(__cdecl*)(const wchar_t*);
  static const auto unixName = reinterpret_cast<TUnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (!unixName) return path;
  char* name = unixName(W(path).c_str());
  if (!name) return path;
  std::string r = name;
  HeapFree(GetProcessHeap(), 0, name);
  return r;
}

TChild::TChild(const std::vector<std::string>& args) : dir_(std::make_unique<TTempDir>()) {
  WriteFile(*dir_ / "running", "");
  std::vector<std::string> shellArgs = {HostPath(*dir_ / "output"), HostPath(*dir_ / "running"),
                                        HostPath(*dir_ / "done")};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  StartShell(std::string("out=$1 running=$2 done=$3; shift 3; \"$@\" >\"$out\" 2>&1 & child=$!; n=0; ") +
                 "while [ -e \"$running\" ] && [ $n -lt " + kLifetimeTicks +
                 " ] && kill -0 $child 2>/dev/null; do sleep 0.1; n=$((n+1)); done; "
                 "kill $child 2>/dev/null; wait $child; : >\"$done\"",
             shellArgs);
  pid_ = 1;
}

TChild::~TChild() {
  Stop();
}

std::string TChild::Output() const {
  return ReadIfThere(*dir_ / "output");
}

void TChild::Stop() {
  if (pid_ <= 0) return;
  pid_ = -1;
  DeleteFileW(W(*dir_ / "running").c_str());
  WaitForFile(*dir_ / "done", 10000);
}

int RunTool(const std::vector<std::string>& args, std::string* output) {
  TTempDir dir;
  try {
    StartShell(
        "out=$1 status=$2; shift 2; \"$@\" >\"$out\" 2>&1; echo $? >\"$status.new\"; mv \"$status.new\" "
        "\"$status\"",
        [&] {
          std::vector<std::string> a = {HostPath(dir / "output"), HostPath(dir / "status")};
          a.insert(a.end(), args.begin(), args.end());
          return a;
        }());
  } catch (const std::runtime_error& e) {
    if (output) *output = e.what();
    return -1;
  }
  const bool ended = WaitForFile(dir / "status", 120000);
  if (output) *output = ReadIfThere(dir / "output");
  return ended ? std::atoi(ReadIfThere(dir / "status").c_str()) : -1;
}

}  // namespace tavik::test::os
