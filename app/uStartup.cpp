#include "app/uStartup.h"

#include <algorithm>
#include <cstdlib>

#include "commands/uShellCommands.h"

namespace tavik {

namespace {
bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}
}  // namespace

TDisplayEnv ReadDisplayEnv() {
  TDisplayEnv env;
  env.display = EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY");
  env.platformChosen = EnvSet("QT_QPA_PLATFORM");
  return env;
}

TStartPlan PlanStart(const std::vector<std::string>& args, const TSwitches& switches,
                     const TDisplayEnv& env) {
  TStartPlan plan;
  // Only the first long option picks the command: the words after it are its own, for it to
  // take or refuse ("--status --json", "--set KEY=VALUE"); none of them is looked up here.
  const auto first =
      std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.rfind("--", 0) == 0; });
  if (first != args.end()) {
    plan.command = FindShellCommand(*first);
    if (!plan.command) {
      plan.kind = TStartKind::UnknownOption;
      plan.unknown = *first;
      return plan;
    }
    plan.kind = TStartKind::Command;
    plan.commandArgs.assign(first + 1, args.end());
    return plan;
  }
  if (switches.hidden || switches.preCheck) {
    plan.offscreen = true;
  } else if (!env.display && !env.platformChosen) {
    // "s" ends by itself, so it may run unseen; a bare window would wait for a click forever.
    if (!switches.silent) {
      plan.kind = TStartKind::NoDisplay;
      return plan;
    }
    plan.offscreen = true;
  } else if (switches.silent && !env.platformChosen) {
    // A display that cannot be opened (a stale DISPLAY) must not cost the run: nobody would see
    // the window there either.
    plan.offscreenFallback = true;
  }
  return plan;
}

TStartPlan PlanWindowlessStart(const std::vector<std::string>& args, const TSwitches& switches) {
  TStartPlan plan = PlanStart(args, switches, TDisplayEnv{});
  // "s" and "m" alone show the window as the run goes, and a bare start is the window itself.
  if (plan.kind != TStartKind::Command && plan.kind != TStartKind::UnknownOption && !switches.hidden &&
      !switches.preCheck)
    plan.kind = TStartKind::NoWindow;
  return plan;
}

namespace {
const char* const WindowlessStarts = "use -h for an unattended run, -P for the disk pre-check, or --help";
}

std::string NoDisplayHint() {
  return std::string("TavikBackupCopy: no display for the window; ") + WindowlessStarts;
}

std::string NoWindowHint() {
  return std::string("TavikBackupCopy: the window is not part of this build; ") + WindowlessStarts;
}

}  // namespace tavik
