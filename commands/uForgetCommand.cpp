/*
 * Carries out --forget. It checks the two words, then takes the run lock and opens the history. It
 * refuses to forget the disk the last run found, then deletes the rows. Finally it retells the
 * monitoring through TellMonitoringEnd, and TForgetOutput writes that call's warnings to standard
 * error. The lock is a local, so it is held from before the history opens until the function
 * returns on every path.
 */
#include "commands/uForgetCommand.h"

#include <ostream>

#include "QorvLib/uQorvFiles.h"
#include "core/uExitStatus.h"
#include "core/uRunOutput.h"
#include "history/uHistory.h"
#include "history/uMonitoring.h"
#include "notify/uNotifier.h"
#include "platform/uFiles.h"
#include "platform/uUiServices.h"
#include "run/uHistoryRecorder.h"
#include "run/uRunLock.h"

namespace tavik {

namespace {

// The monitoring's warnings, on the command's standard error.
class TForgetOutput : public TRunOutput {
 public:
  explicit TForgetOutput(std::ostream& err) : err_(err) {}
  // The bool argument is ignored: every line goes to err with the program prefix.
  void LogLine(const std::string& text, bool) override { err_ << "TavikBackupCopy: " << text << "\n"; }
  void ShowStatus(const std::string&) override {}
  TProgressTarget& Prog() override { return prog_; }

 private:
  TUnseenProgress prog_;
  std::ostream& err_;
};

}  // namespace

int ForgetCommand(const std::vector<std::string>& args, TCommandStreams io) {
  if (args.size() != 2 || (args[0] != "volume" && args[0] != "disk") || args[1].empty())
    return Refuse(io, "--forget takes volume NAME or disk ID");
  const bool disk = args[0] == "disk";
  const std::string what = args[0] + " " + args[1];
  const std::string path = HistoryFilePath();
  // A missing history file is refused before the lock is taken, so nothing is created for a name
  // that cannot be there.
  if (!FileExists(path)) return Refuse(io, "the history holds no " + what);
  // A run writing the history meanwhile would write the forgotten name back.
  TRunLock lock;
  if (!lock.TryAcquire()) return Fail(io, lock.RefusalText());
  int64_t rows = 0;
  try {
    THistory history(path);
    if (disk) {
      // The last run's disk is the one in now, whose result --status and the metrics tell.
      if (const auto last = history.LastRun(); last && SameText(last->diskFound, args[1]))
        return Fail(io,
                    args[1] + " is the disk the last run found; it can be forgotten after a run on another");
    }
    rows = disk ? history.ForgetDisk(args[1]) : history.ForgetVolume(args[1]);
    // Zero deleted rows means the history never held the name, which is a refusal with exit 2, not
    // a failure.
    if (rows == 0) return Refuse(io, "the history holds no " + what);
    TNotifier n;
    LoadSettings(n);
    TForgetOutput out(io.err);
    TellMonitoringEnd(out, n, &history, TMetrics{}, "", ExitOk, "");
  } catch (const std::exception& e) {
    return Fail(io, e.what());
  }
  // One row reads "(1 history row)"; three read "(3 history rows)".
  io.out << "Forgot " << what << " (" << rows << (rows == 1 ? " history row)" : " history rows)")
         << std::endl;
  return ExitOk;
}

}  // namespace tavik
