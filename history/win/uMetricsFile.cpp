#include <cctype>

#include "QorvLib/uQorvFiles.h"
#include "history/uMonitoring.h"
#include "platform/uDisks.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "platform/uOwnership.h"

namespace tavik {

namespace {
bool Absolute(const std::string& path) {
  const bool drive = path.size() > 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  return drive || path.rfind("\\\\", 0) == 0;
}

// The name as it really is, the folder's links followed; the path itself when it cannot be told.
std::string RealName(const std::string& path) {
  std::string folder;
  return RealPath(ExtractFilePath(path), folder) ? IncludeTrailingSeparator(folder) + ExtractFileName(path)
                                                 : path;
}
}  // namespace

// The folder must be one that only the system's accounts, administrators and this account may
// change, as on Linux only root and the run's own account: its owner and its access list say so.
std::string MetricsFileProblem(const std::string& path, const std::vector<std::string>& ownFiles) {
  const std::string prefix = "MetricsFile " + path + ": ";
  if (!Absolute(path)) return prefix + "not an absolute path";
  const std::string name = ExtractFileName(path);
  if (name.size() <= 5 || !SameText(ExtractFileExt(name), ".prom"))
    return prefix + "the name must end in .prom, the only files the textfile collector reads";
  const std::string folder = ExtractFilePath(path);
  TFileInfo info;
  if (!PathInfo(folder, info)) return prefix + folder + ": " + SysErrorMessage(LastFileError());
  if (info.kind != TFileKind::Folder) return prefix + folder + " is no folder";
  if (const std::string foreign = ForeignControl(RemoveTrailingSeparator(folder)); !foreign.empty())
    return prefix + foreign;
  TFileInfo target;
  const bool exists = PathInfo(path, target, false);
  if (exists && target.kind != TFileKind::Regular) return prefix + "not a regular file";
  const std::string real = RealName(path);
  for (const std::string& own : ownFiles) {
    TFileInfo o;
    // Names are case-blind here: the same file may be written in other letters.
    const bool same = (exists && PathInfo(own, o) && o.SameFile(target)) || SameText(own, path) ||
                      SameText(RealName(own), real);
    if (same) return prefix + "one of the program's own files (" + own + ")";
  }
  return {};
}

void WriteMetricsFile(const std::string& path, const std::string& text) {
  auto failure = [&](int err) {
    return EInOutError("Cannot write metrics file " + path + ": " + SysErrorMessage(err));
  };
  TFileInfo folder;
  if (!PathInfo(ExtractFilePath(path), folder)) throw failure(LastFileError());
  if (folder.kind != TFileKind::Folder)
    throw EInOutError("Cannot write metrics file " + path + ": " + ExtractFilePath(path) + " is no folder");
  if (const std::string foreign = ForeignControl(RemoveTrailingSeparator(ExtractFilePath(path)));
      !foreign.empty())
    throw EInOutError("Cannot write metrics file " + path + ": " + foreign);
  std::string temp;
  // A new file under a name nobody could take first, renamed whole over the old one, so a
  // collector never reads half a file. No flush: a file lost to a power cut is written anew by
  // the next run.
  TFile f = TFile::CreateUnique(path, 0644, temp);
  if (!f.IsOpen()) throw failure(f.Error());
  if (!f.WriteAll(text.data(), text.size()) || !f.Close() || !RenameOver(temp, path)) {
    const int err = f.Error() ? f.Error() : LastFileError();
    f.Close();
    RemoveFile(temp);
    throw failure(err);
  }
}

}  // namespace tavik
