/*
 * Supplies the POSIX side of the test servers: loopback listening sockets, accepting within a
 * wait, receiving and sending, and child processes whose standard output and error go to one file.
 * TSock holds the plain descriptor, cast back by Fd. TChild starts its command when made, and
 * Stop, also called by the destructor, sends SIGTERM and kills the child after five seconds.
 * RunTool instead waits without limit for its tool to finish and returns the exit code with the
 * captured output.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/uClock.h"
#include "tests/support/ServerOs.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace tavik::test::os {

namespace {
int Fd(TSock s) {
  return static_cast<int>(s);
}

// Starts args with standard output and error going to the file out; its pid.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child creates or truncates the file, readable only by its owner.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error becomes a copy of standard output, so both land in one file in the order
  // written.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp, so args[0] must be a path; the child gets the test's
  // environment.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}
}  // namespace

// sa's port is zero, so the system picks a free one, read back by getsockname; rcvBuf 0 keeps the
// default buffer size.
TSock ListenLoopback(int& port, int backlog, int rcvBuf) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    close(fd);
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(err));
  }
  port = ntohs(sa.sin_port);
  return fd;
}

TSock AcceptWithin(TSock listener, int waitMs) {
  // A time-out and a failed accept both give kNoSock.
  if (!WaitReadable(listener, waitMs)) return kNoSock;
  const int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return kNoSock;
  const int one = 1;
  // Turns off batching of small writes, so pieces written one by one leave as they are written.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WaitReadable(TSock s, int waitMs) {
  pollfd p{Fd(s), POLLIN, 0};
  // A hangup also counts as readable, after which Receive returns 0; a time-out or poll error
  // gives false.
  return poll(&p, 1, waitMs) > 0;
}

long Receive(TSock s, char* buffer, size_t count, bool dontWait) {
  for (;;) {
    // 0 means the peer closed; -1 with EAGAIN under dontWait means nothing is waiting yet.
    const ssize_t n = recv(Fd(s), buffer, count, dontWait ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void SendAll(TSock s, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; on an error the rest is dropped and
    // the caller is not told.
    const ssize_t n = send(Fd(s), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ShutdownSock(TSock s) {
  // Ends both directions while the descriptor stays open; CloseSock releases it.
  shutdown(Fd(s), SHUT_RDWR);
}

void CloseSock(TSock s) {
  if (s != kNoSock) close(Fd(s));
}

std::string HostPath(const std::string& path) {
  // Paths are already in the system's form here.
  return path;
}

TChild::TChild(const std::vector<std::string>& args) : dir_(std::make_unique<TTempDir>()) {
  // dir_ is a member, so the output file stays readable until the TChild is destroyed.
  pid_ = Spawn(args, *dir_ / "output");
}

TChild::~TChild() {
  Stop();
}

std::string TChild::Output() const {
  try {
    return ReadFile(*dir_ / "output");
  } catch (const std::runtime_error&) {
    return {};  // not yet opened by the child
  }
}

void TChild::Stop() {
  // Zero or less means no child runs, so a second Stop, as from the destructor, does nothing.
  if (pid_ <= 0) return;
  const pid_t pid = static_cast<pid_t>(pid_);
  kill(pid, SIGTERM);
  int status = 0;
  const int64_t deadline = MonotonicMs() + 5000;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (MonotonicMs() > deadline) {
      kill(pid, SIGKILL);
      // The blocking wait reaps the killed child, so none is left unreaped.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

int RunTool(const std::vector<std::string>& args, std::string* output) {
  TTempDir dir;
  pid_t pid = -1;
  try {
    pid = Spawn(args, dir / "output");
  } catch (const std::runtime_error& e) {
    if (output) *output = e.what();
    return -1;
  }
  int status = 0;
  // Retried only on EINTR.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = ReadFile(dir / "output");
  // A child killed by a signal gives -1, the same as a start that failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tavik::test::os
