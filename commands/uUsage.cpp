/*
 * Builds the texts the program prints about itself: the version line, the one-line usage that
 * follows an unknown option, and the full --help text. Both usage forms list the commands of the
 * table the caller passes, in its order. The switches come from gWindow, which SetBuildHasWindow
 * sets before any command runs. The help text also names the files the program uses, as they
 * resolve on this machine when it is printed, and explains each exit status.
 */
#include "commands/uUsage.h"

#include <algorithm>
#include <filesystem>

#include "QorvLib/uQorvFiles.h"
#include "QorvLib/uQorvLogger.h"
#include "core/uJobSettings.h"
#include "core/uRunValues.h"
#include "core/uVersion.h"
#include "history/uHistory.h"
#include "notify/uNotifier.h"
#include "platform/uSystem.h"

namespace tavik {

namespace {
// True until SetBuildHasWindow says otherwise. It chooses the switch list, the help lines for -s
// and -m, and the wording of exit status 2.
bool gWindow = true;

// The switches as this build takes them.
const char* Switches() {
  return gWindow ? "[-h | -s | -P] [-m]" : "[-h | -P]";
}
}  // namespace

void SetBuildHasWindow(bool hasWindow) {
  gWindow = hasWindow;
}

std::string VersionText() {
  return std::string("TavikBackupCopy ") + ProgramVersion;
}

std::string UsageLine(const std::vector<TShellCommand>& commands) {
  std::string t = std::string("Usage: TavikBackupCopy ") + Switches() + " | ";
  // Example: with only --help and --version in the table, a build with a window gets "Usage:
  // TavikBackupCopy [-h | -s | -P] [-m] | --help | --version".
  for (size_t i = 0; i < commands.size(); ++i) t += (i ? " | " : "") + std::string(commands[i].name);
  return t;
}

std::string UnknownOptionText(const std::string& option, const std::vector<TShellCommand>& commands) {
  return "TavikBackupCopy: unknown option " + option + "\n" + UsageLine(commands) + "\n";
}

std::string UsageText(const std::vector<TShellCommand>& commands) {
  // The log name comes from a fresh logger's default, so the help names the file of the account
  // that asks.
  const std::string logName = TQorvLogger().DefaultLogFileName();
  std::string t;
  t += std::string("Usage: TavikBackupCopy ") + Switches() + "\n";
  for (const TShellCommand& c : commands)
    t += "       TavikBackupCopy " + std::string(c.name) + (*c.synopsis ? " " : "") + c.synopsis + "\n";
  t += "\n";
  t += "Keeps the newest disk-image chain of each volume on the rotated backup disk, checks that\n";
  t += "today's disk is in, logs the run and mails its report.\n";
  t += "\n";
  t += "Switches (\"-\" or \"/\" and one letter, in any case; other words are ignored):\n";
  if (gWindow) {
    t += "  -h  hidden, unattended run: no window; exits when the run ends\n";
    t += "  -s  unattended run with the window shown; exits when the run ends\n";
    t += "  -m  start with the window minimised (ignored with -h)\n";
  } else {
    t += "  -h  unattended run (as the scheduled task starts it); exits when the run ends\n";
  }
  t += "  -P  disk pre-check only: mail a warning when the wrong disk is in, then exit\n";
  t += gWindow
           ? "Options (each answers without a window; a word \"--...\" that is none of them is refused):\n"
           : "Options (a word \"--...\" that is none of them is refused):\n";
  for (const TShellCommand& c : commands) {
    std::string head = "  " + std::string(c.name) + (*c.synopsis ? " " : "") + c.synopsis;
    // Pads each head to 28 characters so the summaries line up. "  --help" (8 characters) is
    // padded to 28; "  --forget volume NAME | disk ID" (32 characters) still gets two blanks, to
    // 34.
    head.resize(std::max<size_t>(head.size() + 2, 28), ' ');
    t += head + c.summary + "\n";
  }
  if (gWindow)
    t += "Without -h, -s or -P the window opens and waits for \"Backup\"; that needs a display.\n";
  else
    t += "This build has no window: without -h or -P (or with -s or -m) it says so and exits with 2.\n";
  t += "\n";
  t += "Files:\n";
  const std::string job = JobSettingsPath();
  std::error_code ec;
  // read_symlink sets ec when the path is no link or does not exist, and then only the path is
  // printed. For a link, its target follows after " -> ".
  const std::filesystem::path target = std::filesystem::read_symlink(job, ec);
  t += "  job settings           " + job + (ec ? "" : " -> " + target.string()) + "\n";
  t += gWindow ? "                         (the real program file's path with \".ini\"; links are followed)\n"
               : "                         (the program's own path with \".ini\")\n";
  t += "  notification settings  " + SettingsFilePath() + "\n";
  t += "  run history            " + HistoryFilePath() + "\n";
  const std::string logFolder = LogFolderFor(true, RunLogAppFolder);
  t += "  run logs               " + logFolder + "\n";
  t += "                         (one per account that runs it, this one's " + logName + ";\n";
  t += "                         the previous run's kept with \".old\"; --log prints the last run's)\n";
  t += std::string("  The all-users folder is ") + AllUsersFolderRule() + ".\n";
  t += "\n";
  t += "Exit status:\n";
  t += "  0  the run wrote no error line; the pre-check found the right disk; an option did its work\n";
  t += "  1  the run wrote an error line or failed; the pre-check could not read the disk or\n";
  t += "     its job file, or could not send its warning; an option could not do its work\n";
  if (gWindow) {
    t += "  2  no display for the window (start with -h, -s or -P, or from a desktop session), an\n";
    t += "     unknown option, or a wrong value given to one: nothing was changed\n";
  } else {
    t += "  2  a start that asks for the window (this build has none), an unknown option, or a\n";
    t += "     wrong value given to one: nothing was changed\n";
  }
  t += "  3  the wrong disk is in: the run (with no error line) or the pre-check found another\n";
  t += "     disk than today's\n";
  t += "  4  --status: no run recorded yet (otherwise --status exits with the last run's status)\n";
  return t;
}

}  // namespace tavik
