/*
 * Runs a program as a child process on POSIX and records how it ended. RunProgram builds the
 * child's environment from the test's own with launch.env applied, can point JOURNAL_STREAM at the
 * file that captures standard error, and feeds optional standard input through a pipe filled
 * before the fork. It sends the child's output and error to files named from outPrefix, polls for
 * the exit until the time-out and kills the child past it. Problems become non-fatal gtest
 * failures rather than exceptions.
 */
#include "tests/support/ProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace tavik::test {

namespace {
// Example: "PATH=/bin" matches "PATH", while "PATHX=1" and a bare "PATH" do not.
bool Named(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

// Every entry of that name goes first, so nullopt removes the variable and a value leaves exactly
// one entry.
void Change(std::vector<std::string>& env, const std::string& name, const std::optional<std::string>& value) {
  std::erase_if(env, [&](const std::string& e) { return Named(e, name); });
  if (value) env.push_back(name + "=" + *value);
}
}  // namespace

TProgramRun RunProgram(const TProgramLaunch& launch) {
  const std::string outPath = launch.outPrefix + ".out", errPath = launch.outPrefix + ".err";
  // Made before the start, so the journal's device and inode can be named.
  WriteFile(outPath, "");
  WriteFile(errPath, "");
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  for (const auto& [name, value] : launch.env) Change(envText, name, value);
  if (launch.journalStderr) {
    struct stat st {};
    // On failure st stays zeroed and JOURNAL_STREAM is still set, to "0:0".
    if (::stat(errPath.c_str(), &st) != 0) ADD_FAILURE() << "cannot stat " << errPath;
    Change(envText, "JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  }
  std::vector<char*> envp;
  // envp points into envText's buffers, so envText must not change until the exec.
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  // execve takes argv[0] as the path too, so the program must be given as a path; there is no PATH
  // lookup.
  std::vector<std::string> argText = {launch.program};
  argText.insert(argText.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int input[2] = {-1, -1};
  if (launch.stdinText) {
    // The write end is closed before the fork, so the child reads the text followed by end of
    // file.
    if (::pipe2(input, O_CLOEXEC) != 0 ||
        ::write(input[1], launch.stdinText->data(), launch.stdinText->size()) !=
            static_cast<ssize_t>(launch.stdinText->size()))
      ADD_FAILURE() << "cannot fill the standard input pipe";
    ::close(input[1]);
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the test may have threads.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_TRUNC);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_TRUNC);
    // A failed open, chdir or exec all end the child with 127, which the parent records as a
    // normal exit status with no failure.
    if (out < 0 || err < 0 || ::chdir(launch.workDir.c_str()) != 0) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // dup2 clears close-on-exec on standard input, so only the original pipe descriptor closes at
    // the exec.
    if (input[0] >= 0) ::dup2(input[0], STDIN_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent closes its copy of the read end; the child holds its own.
  if (input[0] >= 0) ::close(input[0]);
  TProgramRun run;
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return run;
  }
  // Polled every 20 ms, so an exit is seen up to 20 ms late and that delay counts in run.seconds.
  const auto deadline = started + std::chrono::seconds(launch.timeoutSeconds);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string what = launch.program;
  for (const std::string& a : launch.args) what += " " + a;
  // Timed out: the blocking waitpid after SIGKILL reaps the child.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << what << " did not exit within " << launch.timeoutSeconds << " s";
  } else if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  } else {
    // Killed by a signal: run.status keeps its default.
    ADD_FAILURE() << what << " ended by signal " << WTERMSIG(status);
  }
  // Read even after a failure, so the test still sees what the child wrote.
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  // output is standard output followed by standard error, not interleaved in time.
  run.output = run.out + run.err;
  return run;
}

}  // namespace tavik::test
