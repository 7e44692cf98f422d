#pragma once
// What the tests' servers need of the system, on either: sockets on 127.0.0.1 for a server on a
// thread of the test, and the host's own tools (python, openssl) started as child processes.
// Under Wine those tools are the Linux machine's, reached through the paths the host gives them.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tavik::test {

class TTempDir;

namespace os {

using TSock = long long;
inline constexpr TSock kNoSock = -1;

// A socket listening on a free port of 127.0.0.1 (port set), with a receive buffer of rcvBuf
// bytes when above 0, which the connections it accepts inherit. Throws std::runtime_error.
TSock ListenLoopback(int& port, int backlog, int rcvBuf = 0);
// A connection that came within waitMs, with Nagle off so each write leaves on its own; kNoSock
// when none came.
TSock AcceptWithin(TSock listener, int waitMs);
bool WaitReadable(TSock s, int waitMs);
// Bytes received (at most count), 0 when the peer closed, -1 on failure; with dontWait also -1
// when nothing is there yet.
long Receive(TSock s, char* buffer, size_t count, bool dontWait = false);
// Writes all of bytes; a client that went away is its own test's to notice.
void SendAll(TSock s, const std::string& bytes);
// Ends an accept or receive that another thread waits in.
void ShutdownSock(TSock s);
void CloseSock(TSock s);

// A path of the test's as the host's tools name it (under Wine the Linux path; else itself).
std::string HostPath(const std::string& path);

// A host program (args[0] a full host path) running beside the test, its standard output and
// error going to a file of its own.
class TChild {
 public:
  explicit TChild(const std::vector<std::string>& args);  // throws std::runtime_error
  ~TChild();                                              // Stop()
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  std::string Output() const;  // what it wrote so far
  void Stop();                 // ends it (politely, then for sure) and waits for it

 private:
  std::unique_ptr<TTempDir> dir_;
  long long pid_ = -1;
};

// Runs a host program to its end (at most two minutes); its exit code (-1 when it could not
// run or did not end), with its standard output and error in *output.
int RunTool(const std::vector<std::string>& args, std::string* output = nullptr);

}  // namespace os
}  // namespace tavik::test
