// Program entry of the build without the window: the commands, and the unattended run and
// pre-check a scheduler starts; a start that wants the window is told it is not here.
#include <algorithm>
#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "app/uStartup.h"
#include "app/uUnattended.h"
#include "commands/uUsage.h"
#include "platform/uConsole.h"
#include "platform/uSystem.h"
#include "run/uSwitches.h"

int main(int argc, char** argv) {
  // Before anything can load a DLL: the nightly task runs as SYSTEM from a folder others may
  // once have written to.
  tavik::LoadLibrariesFromSystemOnly();
  tavik::WriteUnicodeToConsoles();
  tavik::SetBuildHasWindow(false);
  std::vector<std::string> args = tavik::ProgramArguments(argc, argv);
  // Windows' own way to ask a program how it is used, wherever it stands on the line.
  if (std::find(args.begin(), args.end(), "/?") != args.end()) args = {"--help"};
  const tavik::TSwitches switches = tavik::ParseSwitches(args);
  const tavik::TStartPlan plan = tavik::PlanWindowlessStart(args, switches);
  if (const std::optional<int> answered = tavik::AnswerWithoutWindow(plan)) return *answered;
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  return tavik::RunUnattended(switches);
}
