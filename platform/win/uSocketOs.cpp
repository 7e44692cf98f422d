/*
 * Winsock implementation of the portable socket calls: library start and stop, error codes,
 * turning an IPv4 literal or a resolved name into TSockAddr values, a connect bounded by a
 * deadline, capped send and receive, and queries for addresses and the host name. Sockets travel
 * as int and pass through S before each Winsock call. Most calls report failure as -1 or a Winsock
 * code rather than throwing; only SocketsStart throws.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "platform/uClock.h"
#include "platform/uErrors.h"
#include "platform/uOs.h"
#include "platform/uSocket.h"
#include "platform/uTls.h"

namespace tavik::os {

namespace {
// Socket handles are kernel handles, which Windows keeps within 32 bits so that 32- and 64-bit
// programs can share them; the portable code holds them as int.
SOCKET S(int s) {
  return static_cast<SOCKET>(static_cast<unsigned>(s));
}

// A family other than AF_INET6 is read as IPv4; an empty string comes back when inet_ntop fails.
std::string AddressText(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = sa.ss_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(sa).sin_addr);
  return inet_ntop(sa.ss_family, addr, text, sizeof text) ? std::string(text) : std::string();
}

// Passes a byte count through unchanged; on SOCKET_ERROR it stores the Winsock code and gives -1,
// and error is left as it was on success.
long Moved(int n, int& error) {
  if (n == SOCKET_ERROR) error = WSAGetLastError();
  return n == SOCKET_ERROR ? -1 : n;
}

void SetBlocking(int s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  ioctlsocket(S(s), FIONBIO, &nonBlocking);
}
}  // namespace

void SocketsStart() {
  WSADATA data;
  const int rc = WSAStartup(MAKEWORD(2, 2), &data);
  // WSAStartup returns its error itself, since WSAGetLastError cannot be used before a successful
  // start.
  if (rc != 0) throw ESocketError(SocketErrorText(SysErrorMessage(rc), rc, "WSAStartup"));
}

void SocketsStop() {
  WSACleanup();
}

int TimedOutCode() {
  return WSAETIMEDOUT;
}
int TooLongCode() {
  return WSAEMSGSIZE;
}
int InvalidCode() {
  return WSAEINVAL;
}
int ClosedCode() {
  return WSAECONNRESET;
}

bool Interrupted(int error) {
  return error == WSAEINTR;
}

// out is written only on success; the port is cut to 16 bits, so 70000 becomes 4464.
bool ParseIPv4(const std::string& address, int port, TSockAddr& out) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<u_short>(port));
  if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) return false;
  std::memcpy(out.bytes, &peer, sizeof peer);
  out.length = sizeof peer;
  out.family = AF_INET;
  return true;
}

int Resolve(const std::string& name, int port, std::vector<TSockAddr>& out, std::string& errorText) {
  // No AI_ADDRCONFIG: Windows does not count loopback as configured, so a host with only
  // 127.0.0.1 would not find "localhost".
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  // A zero result with no list still counts as not found. Results are appended to out in the
  // resolver's order, and out is not cleared first.
  if (rc != 0 || !found) {
    const int err = rc != 0 ? rc : WSAHOST_NOT_FOUND;
    errorText = SysErrorMessage(err);
    return err;
  }
  for (const addrinfo* a = found; a; a = a->ai_next) {
    TSockAddr peer;
    std::memcpy(peer.bytes, a->ai_addr, a->ai_addrlen);
    peer.length = static_cast<unsigned>(a->ai_addrlen);
    peer.family = a->ai_family;
    out.push_back(peer);
  }
  freeaddrinfo(found);
  return 0;
}

int OpenStreamSocket(int family) {
  // INVALID_SOCKET is reported as -1, the portable code's failure value.
  const SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  // Not handed down to programs this one starts.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

void CloseSocket(int s) {
  closesocket(S(s));
}

int ConnectWithin(int s, const TSockAddr& peer, int64_t deadline, int timeoutMs) {
  // A non-blocking connect is the only way to bound its wait; the socket is blocking again after it.
  SetBlocking(s, false);
  int err = 0;
  if (connect(S(s), reinterpret_cast<const sockaddr*>(peer.bytes), static_cast<int>(peer.length)) != 0) {
    err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) {
      // A refused connect shows in the exception set, not as writable.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(S(s), &writable);
      FD_SET(S(s), &failed);
      timeval tv{};
      timeval* wait = nullptr;
      if (deadline > 0) {
        // A deadline already passed still gets at least 1 ms: now 50 ms past it gives tv = 0 s,
        // 1000 µs. A deadline of 0 leaves wait null, so select waits without limit.
        const int64_t left = std::max<int64_t>(deadline - MonotonicMs(), 1);
        tv.tv_sec = static_cast<long>(left / 1000);
        tv.tv_usec = static_cast<long>((left % 1000) * 1000);
        wait = &tv;
      }
      // Winsock ignores select's first argument.
      const int ready = select(0, nullptr, &writable, &failed, wait);
      if (ready == 0) {
        err = WSAETIMEDOUT;
      } else if (ready == SOCKET_ERROR) {
        err = WSAGetLastError();
      } else {
        // SO_ERROR holds the connect's own result; if it reads 0 but the socket sits in the
        // exception set, the connect is treated as refused.
        int len = sizeof err;
        err = 0;
        if (getsockopt(S(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
          err = WSAGetLastError();
        if (err == 0 && FD_ISSET(S(s), &failed)) err = WSAECONNREFUSED;
      }
    }
  }
  if (err != 0) return err;
  SetBlocking(s, true);
  // Winsock takes these time-outs as a DWORD count of milliseconds; 0 or less leaves the socket's
  // defaults.
  if (timeoutMs > 0) {
    // A server that stops reading must not hold a send forever either.
    const DWORD ms = static_cast<DWORD>(timeoutMs);
    setsockopt(S(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    setsockopt(S(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  }
  return 0;
}

long SendSome(int s, const char* data, size_t count, int& error) {
  // The length is capped at 1 GiB so it fits send's int; a larger count, say 3 GiB, sends at most
  // 1 GiB and the caller loops on the count returned.
  const int chunk = count > 0x40000000 ? 0x40000000 : static_cast<int>(count);
  return Moved(send(S(s), data, chunk, 0), error);
}

long ReceiveSome(int s, char* buffer, size_t count, int& error) {
  const int chunk = count > 0x40000000 ? 0x40000000 : static_cast<int>(count);
  return Moved(recv(S(s), buffer, chunk, 0), error);
}

int WaitReadable(int s, int waitMs, int& error) {
  // A waitMs of 0 or less gives deadline 0, which PollUntil treats as no limit. The result is 0 on
  // time-out and -1 on error.
  const int ready = PollUntil(s, POLLIN, waitMs > 0 ? MonotonicMs() + waitMs : 0);
  if (ready < 0) error = WSAGetLastError();
  return ready;
}

// Turning TCP_NODELAY on and then off again pushes out small data held back for coalescing, and
// leaves Nagle's algorithm on afterwards.
void PushOut(int s) {
  BOOL on = TRUE, off = FALSE;
  setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&off), sizeof off);
}

std::string LocalAddressOf(int s) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  if (getsockname(S(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return AddressText(sa);
}

std::string PeerAddressOf(int s) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  if (getpeername(S(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return AddressText(sa);
}

std::string LocalHostName() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps a terminating zero even when the name fills it.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace tavik::os
