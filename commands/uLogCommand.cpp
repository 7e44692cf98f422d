#include "commands/uLogCommand.h"

#include <ostream>

#include "QorvLib/uQorvFiles.h"
#include "QorvLib/uQorvLogger.h"
#include "core/uRunValues.h"
#include "platform/uSafeFiles.h"
#include "platform/uSystem.h"

namespace tavik {

namespace {
// More than a log ever grows to before its trim (LogTrimBound), and the most that is printed.
constexpr size_t LogPrintBound = 4 * 1024 * 1024;

// A line of the log for a terminal: its tabs kept, any other control character escaped.
std::string Printable(const std::string& line) {
  std::string r;
  size_t from = 0;
  for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
    r += EscapeControls(line.substr(from, tab - from)) + "\t";
  return r + EscapeControls(line.substr(from));
}
}  // namespace

std::string LastRunLogPath() {
  const std::string folder = LogFolderFor(true, RunLogAppFolder);
  std::string newest;
  int64_t newestTime = 0;
  for (const TFoundFile& f : ListFiles(folder + "*-Log-*.log"))
    if (f.regular && f.statErr == 0 && (newest.empty() || f.mtimeSec > newestTime)) {
      newest = folder + f.name;
      newestTime = f.mtimeSec;
    }
  return newest;
}

int LogCommand(const std::vector<std::string>& args, TCommandStreams io) {
  if (!args.empty()) return Refuse(io, "--log takes no arguments");
  const std::string path = LastRunLogPath();
  if (path.empty()) return Fail(io, "no run log in " + LogFolderFor(true, RunLogAppFolder) + " yet");
  std::string text, why;
  int err = 0;
  if (!ReadFileWithin(path, LogPrintBound, text, why, err))
    return Fail(io, "cannot read " + path + ": " + why);
  io.out << "# " << path << "\n";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    io.out << Printable(line) << "\n";
    at = end + 1;
  }
  io.out << std::flush;
  return ExitOk;
}

}  // namespace tavik
