#pragma once
// --log: the last run's log for a person at a shell, whichever account ran it.
#include <string>
#include <vector>

#include "commands/uCommand.h"

namespace tavik {

// The newest run log of the run logs' folder: each account that runs the program keeps its own
// ("<program>-Log-<user>-<host>.log": the nightly task's SYSTEM, a person's own name), so the last
// run's is the one written last. "" when the folder holds none.
std::string LastRunLogPath();

// Prints the last run's log: its name after "# ", then its lines (a control character in one, which
// the program never writes, shown escaped). Exit 0; 1 when there is none or it cannot be read
// (another account's, a link, not a regular file), with the reason; 2 for any argument.
int LogCommand(const std::vector<std::string>& args, TCommandStreams io);

}  // namespace tavik
