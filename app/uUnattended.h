#pragma once
// The starts that need no window, shared by the build with the window and the one without: a
// command or a refused command line answered at once, and the unattended run and disk pre-check,
// each ending with the exit status a scheduler reads.
#include <optional>
#include <string>

#include "run/uSwitches.h"

namespace tavik {

class TBackupRunner;
struct TStartPlan;

// Answers a plan that needs no window: a command with its own status, an unknown option or a
// missing display or window with 2 and its line on standard error. Nothing when the program goes
// on to its run or its window.
std::optional<int> AnswerWithoutWindow(const TStartPlan& plan);

// The status a run ends the program with: 1 after a run with error lines (a refused one too), 3
// after one that found the wrong disk and nothing else wrong, 0 otherwise.
int RunEndStatus(const TBackupRunner& runner);

// Each run keeps exactly one previous log: the last one becomes ".old" when a run starts (not when
// the window opens, so a window opened to change a setting costs no log), unless a run of another
// start is writing it (this start's run is then refused and leaves both alone).
void RotateRunLog(const std::string& logFile);

// The disk pre-check: 1 with the reason on standard error (the journal under the service manager)
// when the check could not be made, 3 when the disk in is not the one checked for today, else 0.
int PreCheckStatus(const std::string& jobSettingsPath);

// "P" or "h" with nobody at a window: the pre-check under "P", else one backup run with its log
// rotated first and its lines shown on standard error when that is a terminal. The status as
// above.
int RunUnattended(const TSwitches& switches);

}  // namespace tavik
