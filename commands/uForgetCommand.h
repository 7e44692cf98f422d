#pragma once
// --forget: a volume left out of the job file, or a disk gone from the rotation, leaves the history
// and the metrics, so no alert stands for it for ever.
#include <string>
#include <vector>

#include "commands/uCommand.h"

namespace tavik {

// "volume NAME" or "disk ID". Holds the run lock; deletes its rows in one transaction; rewrites the
// metrics file (and pushes the metrics) when set. 0 when forgotten; 2 for a name the history does
// not hold or a wrong line, nothing changed; 1 when it could not be done (the lock held, the disk
// the last run found, the history unwritable).
int ForgetCommand(const std::vector<std::string>& args, TCommandStreams io);

}  // namespace tavik
