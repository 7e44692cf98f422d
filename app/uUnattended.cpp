#include "app/uUnattended.h"

#include <iostream>

#include "QorvLib/uQorvFiles.h"
#include "QorvLib/uQorvLogger.h"
#include "app/uStartup.h"
#include "commands/uCommand.h"
#include "commands/uShellCommands.h"
#include "commands/uUsage.h"
#include "core/uExitStatus.h"
#include "core/uJobSettings.h"
#include "core/uRunValues.h"
#include "platform/uFiles.h"
#include "platform/uSystem.h"
#include "run/uHistoryRecorder.h"
#include "run/uReport.h"
#include "run/uRunBackup.h"
#include "run/uRunLock.h"

namespace tavik {

namespace {
// A run with nobody at a window: its lines go to the log, and to a terminal when one is watching.
class TConsoleView : public TUnseenView {
 public:
  explicit TConsoleView(bool echo) : echo_(echo) {}
  void AppendLog(const std::string& text) override {
    if (echo_) std::cerr << text << std::endl;
  }
  bool EchoesToStderr() const override { return echo_; }

 private:
  bool echo_;
};
}  // namespace

std::optional<int> AnswerWithoutWindow(const TStartPlan& plan) {
  switch (plan.kind) {
    case TStartKind::Command:
      return plan.command->run(plan.commandArgs, {std::cin, std::cout, std::cerr});
    case TStartKind::UnknownOption:
      std::cerr << UnknownOptionText(plan.unknown, ShellCommands()) << std::flush;
      return ExitUsage;
    case TStartKind::NoDisplay:
      std::cerr << NoDisplayHint() << std::endl;
      return ExitUsage;
    case TStartKind::NoWindow:
      std::cerr << NoWindowHint() << std::endl;
      return ExitUsage;
    case TStartKind::Run:
      break;
  }
  return std::nullopt;
}

int RunEndStatus(const TBackupRunner& runner) {
  return RunExitStatus(runner.LastRunHadErrors(), runner.Values().diskMismatch);
}

void RotateRunLog(const std::string& logFile) {
  TRunLock noRunNow;
  if (!noRunNow.TryAcquire()) return;
  const std::string old = ChangeFileExt(logFile, ".old");
  if (FileExists(logFile))
    RenameReplacing(logFile, old);
  else if (FileExists(old))
    RemoveFile(old);  // the one kept is the last run's, and there was none
}

int PreCheckStatus(const std::string& jobSettingsPath) {
  std::string failure;
  bool wrongDisk = false;
  const bool checked = PreCheckDisk(jobSettingsPath, &failure, &wrongDisk);
  // Nobody may be at the screen: the reason goes to the debug channel and the exit status (and
  // to the system's log as an error, the check's one event).
  if (!checked) ErrorToStderr("Disk pre-check: " + failure);
  const int status = !checked ? ExitFailed : wrongDisk ? ExitWrongDisk : ExitOk;
  // The check ends with one event in the system's log, as a run does.
  if (status == ExitWrongDisk)
    JournalLineAt("Disk pre-check: the disk in is not today's (exit status 3)", 4);
  else if (status == ExitOk)
    JournalLineAt("Disk pre-check: today's disk is in, or none is checked today (exit status 0)", 5);
  PreCheckMonitoring(jobSettingsPath, status,
                     [](const std::string& line) { ErrorToStderr("Disk pre-check: " + line); });
  return status;
}

int RunUnattended(const TSwitches& switches) {
  // The pre-check alone runs under "P": a backup must never begin inside a pre-check.
  if (switches.preCheck) return PreCheckStatus(JobSettingsPath());
  TQorvLogger logger;
  const std::string logFile = logger.ConfigureLog(true, RunLogAppFolder, "");
  TConsoleView view(StderrIsTerminal() && !StderrIsJournal());
  TBackupRunner runner(logger, view, switches);
  RotateRunLog(logFile);
  runner.RunBackup();
  return RunEndStatus(runner);
}

}  // namespace tavik
