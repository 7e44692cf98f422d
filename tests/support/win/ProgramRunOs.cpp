// The built program started as the Task Scheduler or a console would start it: its own standard
// output and error in files, its environment changed as the test says, and ended when it outlasts
// its time.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "tests/support/ProgramRun.h"
#include "tests/support/TestSupport.h"
#include "tests/support/win/CommandLine.h"

namespace tavik::test {

namespace {
std::wstring W(const std::string& s) {
  return std::filesystem::path(s).wstring();
}

// The environment block: this process's, with the test's changes; Windows compares names blind
// to case, and wants the block sorted.
std::wstring Environment(const TProgramLaunch& launch) {
  auto upper = [](std::wstring s) {
    if (!s.empty()) CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
  };
  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      const std::wstring entry(e);
      const size_t eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos) vars[upper(entry.substr(0, eq))] = entry;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : launch.env) {
    if (value)
      vars[upper(W(name))] = W(name) + L"=" + W(*value);
    else
      vars.erase(upper(W(name)));
  }
  std::wstring r;
  for (const auto& [key, entry] : vars) r += entry + L'\0';
  return r + L'\0';
}

HANDLE Inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(W(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

TProgramRun RunProgram(const TProgramLaunch& launch) {
  TProgramRun run;
  const std::string outPath = launch.outPrefix + ".out", errPath = launch.outPrefix + ".err",
                    inPath = launch.outPrefix + ".in";
  WriteFile(inPath, launch.stdinText.value_or(""));
  const HANDLE out = Inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = Inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE in = Inheritable(inPath, GENERIC_READ, OPEN_EXISTING);
  std::wstring line = os::QuotedArgument(W(launch.program));
  std::string what = launch.program;
  for (const std::string& a : launch.args) {
    line += L" " + os::QuotedArgument(W(a));
    what += " " + a;
  }
  std::wstring env = Environment(launch);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const auto started = std::chrono::steady_clock::now();
  const bool ok = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE &&
                  CreateProcessW(W(launch.program).c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(),
                                 launch.workDir.empty() ? nullptr : W(launch.workDir).c_str(), &si, &pi);
  const DWORD startError = ok ? 0 : GetLastError();
  for (HANDLE h : {out, err, in})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) {
    ADD_FAILURE() << what << " could not be started (error " << startError << ")";
    return run;
  }
  CloseHandle(pi.hThread);
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(launch.timeoutSeconds) * 1000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 255);
    WaitForSingleObject(pi.hProcess, 10000);
    ADD_FAILURE() << what << " did not exit within " << launch.timeoutSeconds << " s";
  } else {
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    run.status = static_cast<int>(code);
  }
  CloseHandle(pi.hProcess);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  run.output = run.out + run.err;
  return run;
}

}  // namespace tavik::test
