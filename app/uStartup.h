#pragma once
// What the program decides before any window or display exists: which command answers, and
// whether a window can be shown at all.
#include <string>
#include <vector>

#include "run/uSwitches.h"

namespace tavik {

struct TShellCommand;

enum class TStartKind {
  Command,        // a long option (--help, --set, ...): run it without a window and exit with its status
  UnknownOption,  // a word "--..." that is no option: a usage line naming it, exit 2
  NoDisplay,      // the window would open where nobody sees it and never close: hint and exit 2
  NoWindow,       // the window is asked for in a build that has none: hint and exit 2
  Run,            // start the application
};

struct TStartPlan {
  TStartKind kind = TStartKind::Run;
  // Run on Qt's offscreen platform whatever the environment says.
  bool offscreen = false;
  // Try the display first and run offscreen when it cannot be opened.
  bool offscreenFallback = false;
  const TShellCommand* command = nullptr;
  std::vector<std::string> commandArgs;  // the words after the command
  std::string unknown;                   // the option not known
};

// What the environment says about a display: DISPLAY or WAYLAND_DISPLAY set, and whether
// QT_QPA_PLATFORM names a platform of its own choosing.
struct TDisplayEnv {
  bool display = false;
  bool platformChosen = false;
};
TDisplayEnv ReadDisplayEnv();

// The first word beginning with "--" picks the command, and the words after it are the command's
// to take or refuse. When it is no command, the whole command line is refused, so a mistyped
// "--dry-run -h" never runs a backup. Without one, every argument keeps the switch rule. Under "h", "P" and
// "s" the window is never needed, so those runs use the offscreen platform when none can be opened (always
// under "h" and "P"): a stale DISPLAY must not stop a scheduled run.
TStartPlan PlanStart(const std::vector<std::string>& args, const TSwitches& switches, const TDisplayEnv& env);

// The start of a build without the window: as PlanStart where no display is, but only "h" and "P"
// run, each without a window; every other start is NoWindow.
TStartPlan PlanWindowlessStart(const std::vector<std::string>& args, const TSwitches& switches);

// One line for standard error when the window has nowhere to go.
std::string NoDisplayHint();
// One line for standard error when the build has no window to open.
std::string NoWindowHint();

}  // namespace tavik
