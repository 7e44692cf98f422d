/*
 * Holds the table of "--" options the program answers and looks a word up in it. Each row carries
 * the option's name, its synopsis and summary for the usage text, and the function that runs it
 * with the remaining words and the output streams. Each handler checks its own arguments first and
 * refuses any it does not take through Refuse, so a stray word ends in an error instead of being
 * dropped. The table's order is the order in which the usage text lists the options.
 */
#include "commands/uShellCommands.h"

#include <ostream>

#include "commands/uCheck.h"
#include "commands/uForgetCommand.h"
#include "commands/uHistoryCommands.h"
#include "commands/uLabelCommand.h"
#include "commands/uLogCommand.h"
#include "commands/uSettingsCommands.h"
#include "commands/uTestMailCommand.h"
#include "commands/uUsage.h"
#include "run/uVerify.h"

namespace tavik {

namespace {

// A word after a command that takes none is refused rather than dropped: "--check --json" must not
// look as if it had printed what was asked.
int NoArguments(const char* command, TCommandStreams io) {
  return Refuse(io, std::string(command) + " takes no arguments");
}

// The usage is built from this same table, so a row added to ShellCommands shows in --help with no
// other change.
int HelpCommand(const std::vector<std::string>& args, TCommandStreams io) {
  if (!args.empty()) return NoArguments("--help", io);
  io.out << UsageText(ShellCommands()) << std::flush;
  return ExitOk;
}

int VersionCommand(const std::vector<std::string>& args, TCommandStreams io) {
  if (!args.empty()) return NoArguments("--version", io);
  io.out << VersionText() << std::endl;
  return ExitOk;
}

int SettingsCommand(const std::vector<std::string>& args, TCommandStreams io) {
  if (!args.empty()) return NoArguments("--settings", io);
  return PrintSettingsCommand(io);
}

}  // namespace

// A function-local static, built on the first call and kept. FindShellCommand hands out pointers
// into it, and these stay valid for the rest of the program.
const std::vector<TShellCommand>& ShellCommands() {
  static const std::vector<TShellCommand> commands = {
      {"--help", "", "print this text and exit", HelpCommand},
      {"--version", "", "print the version and exit", VersionCommand},
      {"--settings", "", "print the notification settings (the password as ********)", SettingsCommand},
      {"--set", "KEY=VALUE ...", "change notification settings (SMTPPwd=- reads it from standard input)",
       SetSettingsCommand},
      {"--test-mail", "[ADDRESS]", "send the test mail (to ADDRESS, else to ErrorEmails), dialogue on stderr",
       TestMailCommand},
      {"--status", "[--json]",
       "print the last run, the rotation of disks and their read-backs; exit with the last run's status "
       "(4: none yet), 1 while a failed read-back stands",
       [](const std::vector<std::string>& args, TCommandStreams io) {
         // Only no word, or exactly one word equal to JsonSwitch, passes; the last argument is
         // then true for JSON output. "--json --json" or any other word is refused.
         if (args.empty() || (args.size() == 1 && args[0] == JsonSwitch))
           return RunStatusCommand(io.out, io.err, HistoryFilePath(), !args.empty());
         return Refuse(io, "--status takes only --json");
       }},
      {"--history", "[N] [--json]", "print the last N runs (10), one line each",
       [](const std::vector<std::string>& args, TCommandStreams io) {
         // The optional count and the JSON switch are parsed by HistoryCommandArgs, so the words
         // are passed on whole.
         return HistoryCommandArgs(args, io.out, io.err);
       }},
      {"--check", "", "check the setup and print what a run would do, changing nothing",
       [](const std::vector<std::string>& args, TCommandStreams io) {
         return args.empty() ? RunCheck(io.out, io.err) : NoArguments("--check", io);
       }},
      {"--label", "ID", "label the backup disk in IDPath as a run labels a new disk (writes its ID.txt)",
       LabelCommand},
      {"--log", "", "print the last run's log, whichever account ran it", LogCommand},
      {"--verify", "",
       "read back every file the disk's SHA256SUMS list; repair from the source; 1 on a failure",
       [](const std::vector<std::string>& args, TCommandStreams io) {
         return args.empty() ? VerifyCommand(io.out, io.err) : NoArguments("--verify", io);
       }},
      {"--forget", "volume NAME | disk ID",
       "forget a volume or a disk no longer used: its history rows and its metrics series", ForgetCommand},
      {"--verify-due", "",
       "exit 0 when the disk in was last read back 7 or more days ago, or never; else 1 (says why)",
       [](const std::vector<std::string>& args, TCommandStreams io) {
         return args.empty() ? VerifyDueCommand(io.out) : NoArguments("--verify-due", io);
       }},
  };
  return commands;
}

// Compares the whole word exactly, so "--HELP" or "--help=x" finds nothing. Returns null when no
// row matches, which the caller must handle.
const TShellCommand* FindShellCommand(const std::string& word) {
  for (const TShellCommand& c : ShellCommands())
    if (word == c.name) return &c;
  return nullptr;
}

}  // namespace tavik
