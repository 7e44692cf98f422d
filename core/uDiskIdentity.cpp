/*
 * Reads, writes and checks the backup disk's identity file, and looks up the weekday schedule kept
 * in TNotifier. Schedule maps each weekday to two member pointers, the scheduled ID and its check
 * flag. Day folds any weekday number into 0..6, so callers can count days past Saturday.
 * CheckDiskIdentity ties these together for a run: it finds the file with IdentityFilePath, labels
 * a disk that has none with WriteDiskID, or reads the disk's ID with ReadDiskID and compares it
 * with today's scheduled ID, filling TRunValues and logging each step. BackupDiskMissing decides
 * separately whether IDPath is a disk that is present at all.
 */
#include "core/uDiskIdentity.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "QorvLib/uQorvFiles.h"
#include "core/uRunOutput.h"
#include "notify/uNotifier.h"
#include "platform/uDisks.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "platform/uSafeFiles.h"
#include "platform/uSystem.h"

namespace tavik {

namespace {
// Member pointers let the one table serve ScheduledID and CheckFlag on any TNotifier object.
struct TScheduleDay {
  std::string TNotifier::*id;
  bool TNotifier::*flag;
};

// Indexed like WeekdayIndex: Sunday first.
const TScheduleDay Schedule[7] = {
    {&TNotifier::SundayID, &TNotifier::IDDiskSun},    {&TNotifier::MondayID, &TNotifier::IDDiskMon},
    {&TNotifier::TuesdayID, &TNotifier::IDDiskTue},   {&TNotifier::WednesdayID, &TNotifier::IDDiskWed},
    {&TNotifier::ThursdayID, &TNotifier::IDDiskThur}, {&TNotifier::FridayID, &TNotifier::IDDiskFri},
    {&TNotifier::SaturdayID, &TNotifier::IDDiskSat},
};

const TScheduleDay& Day(int weekday) {
  // The double modulo keeps negative numbers in range: 8 gives 1 (Monday), -1 gives 6 (Saturday).
  return Schedule[((weekday % 7) + 7) % 7];
}

[[noreturn]] void FileFailure(const char* what, const std::string& fileName, int err) {
  throw EInOutError(std::string(what) + " " + fileName + ": " + SysErrorMessage(err));
}
}  // namespace

std::string IdentityFilePath(const std::string& idPath) {
  const std::string exact = idPath + IdentityFileName;
  if (FileExists(exact)) return exact;
  // A label written by hand on another system may differ in letter case only.
  for (const TFoundFile& f : ListFiles(exact)) return idPath + f.name;
  return exact;
}

namespace {
[[noreturn]] void Refused(const std::string& fileName, const std::string& why) {
  throw EInOutError("Cannot read " + fileName + ": " + why);
}

// The file travels on a disk anyone may have held: a link is not followed (it could show a
// root-only file to the log and the mails), and nothing but a regular file is used (a FIFO's
// open or read would wait for ever).
TFile OpenIdentityFile(const std::string& fileName, TRegularOpen how, const char* what) {
  std::string why;
  int err = 0;
  // OpenRegularFile reports a refusal through why and err; only why goes into the message.
  TFile f = OpenRegularFile(fileName, how, why, err);
  if (!f.IsOpen()) throw EInOutError(std::string(what) + " " + fileName + ": " + why);
  return f;
}
}  // namespace

std::string ReadDiskID(const std::string& fileName) {
  std::string text, why;
  int err = 0;
  // One more byte than the bound, to tell a first line that ends at the bound from a longer one.
  if (!ReadFileWithin(fileName, IdentityReadBound + 1, text, why, err)) Refused(fileName, why);
  const size_t got = text.size();
  const size_t end = text.find('\n');
  // A newline anywhere among the bytes read is enough, whatever follows it. A file of exactly
  // IdentityReadBound bytes without any newline is still accepted.
  if (end == std::string::npos && got > IdentityReadBound)
    Refused(fileName, "its first line is longer than " + std::to_string(IdentityReadBound) + " bytes");
  // When there is no newline, end is npos and the whole text is the line. A trailing CR is
  // stripped so that a file written with CR LF, as WriteDiskID writes, yields the bare ID.
  std::string line = text.substr(0, std::min(end, got));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string UnlabelledDiskName(const std::string& idPath, const std::vector<TVolumeJob>& volumes) {
  // RemoveTrailingSeparator of a root such as "/" gives an empty string, so the folder is then
  // returned as given.
  auto named = [](const std::string& folder) {
    const std::string name = RemoveTrailingSeparator(folder);
    return name.empty() ? folder : name;  // a root folder keeps its separator
  };
  if (!idPath.empty()) return named(idPath);
  // The first volume that Complete accepts; incomplete entries are skipped.
  for (const TVolumeJob& v : volumes)
    if (v.Complete()) return named(v.Destination);
  return {};
}

std::string FstabPath() {
  // Tests cannot edit the machine's table; they name one of their own.
  const char* test = std::getenv("TAVIK_FSTAB");
  // A variable that is set but empty is ignored.
  return test && *test ? test : "/etc/fstab";
}

bool BackupDiskPresent(const std::string& idPath, const std::string& fstabPath) {
  std::string resolved;
  // The folder is resolved first, so VolumePresent judges the place a link leads to rather than
  // the link itself.
  if (idPath.empty() || !RealPath(idPath, resolved) || !FolderExists(resolved)) return false;
  return VolumePresent(resolved, fstabPath);
}

std::string BackupDiskMissing(const std::string& idPath, bool systemDiskAllowed,
                              const std::string& fstabPath) {
  const std::string line = "Backup disk not found at " + RemoveTrailingSeparator(idPath);
  // The order of the tests matters: absence always fails, and systemDiskAllowed accepts any
  // present folder before the system-disk tests run.
  if (!BackupDiskPresent(idPath, fstabPath)) return line;
  if (systemDiskAllowed) return {};
  TFileInfo folder, root, id;
  const bool vouches = IdentityFileVouchesForSystemDiskFolder();
  // Where the identity file vouches for the folder, an identity file in it accepts the folder even
  // on the system disk.
  if (vouches && PathInfo(IdentityFilePath(IncludeTrailingSeparator(idPath)), id, false)) return {};
  // When either path cannot be examined, the plain line is returned without the system-disk
  // suffix.
  if (!PathInfo(idPath, folder) || !PathInfo(SystemDiskRoot(), root)) return line;
  // A device other than the system root's means another file system is mounted there, so the
  // folder counts as a disk.
  if (folder.device != root.device) return {};
  return line +
         (vouches ? ": it is on the system disk and holds no ID.txt"
                  : ": it is on the system disk " + SystemDiskRoot() + " (SystemDiskAllowed=1 allows that)");
}

std::string LabelTimeText(TDateTime t) {
  const TLocalTime lt = ToLocal(t);
  std::tm parts{};
  parts.tm_year = lt.year - 1900;
  parts.tm_mon = lt.month - 1;
  parts.tm_mday = lt.day;
  parts.tm_hour = lt.hour;
  parts.tm_min = lt.minute;
  parts.tm_sec = lt.second;
  parts.tm_wday = lt.weekday;
  // The fields are filled straight from the local time and never normalised, so strftime formats
  // them exactly as given.
  parts.tm_isdst = lt.isDst ? 1 : 0;
  char date[128] = "", time[128] = "";
  std::strftime(date, sizeof date, "%x", &parts);
  // Only an exact midnight drops the time: 00:00:00.000 gives the date alone, while 00:00:00.001
  // gives the date and the time.
  if (lt.hour == 0 && lt.minute == 0 && lt.second == 0 && lt.msec == 0) return date;
  std::strftime(time, sizeof time, "%X", &parts);
  return std::string(date) + " " + time;
}

void WriteDiskID(const std::string& fileName, const std::string& id, TDateTime labelled) {
  // Three lines, each ended by CR LF on every platform: the ID, the labelling time and the warning
  // line.
  const std::string text = id + "\r\n" + LabelTimeText(labelled) + "\r\n" + IdentityWarningLine + "\r\n";
  TFile f = OpenIdentityFile(fileName, TRegularOpen::Truncate, "Cannot create");
  // Close is checked too, so a failure that only shows on closing is reported; f.Error supplies
  // the system code.
  if (!f.WriteAll(text.data(), text.size()) || !f.Close()) FileFailure("Cannot write", fileName, f.Error());
}

std::string ScheduledID(const TNotifier& n, int weekday) {
  return n.*Day(weekday).id;
}

bool CheckFlag(const TNotifier& n, int weekday) {
  return n.*Day(weekday).flag;
}

std::string NextDisk(const TNotifier& n, int weekday) {
  // Example: from Friday (5) it tries 6 (Saturday), then 7 to 11, which Day folds to Sunday
  // through Thursday. Today itself is never considered.
  for (int ahead = 1; ahead <= 6; ++ahead)
    if (CheckFlag(n, weekday + ahead)) return ScheduledID(n, weekday + ahead);
  return "";
}

void CheckDiskIdentity(TRunOutput& out, const TNotifier& n, const std::string& idPath, TDateTime now,
                       TRunValues& values) {
  const int today = WeekdayIndex(now);
  const std::string fileName = IdentityFilePath(idPath);
  std::string found;
  // A new disk is labelled with today's scheduled ID. found stays empty, so foundId is empty, the
  // log line carries no ID, and no comparison is made.
  if (!FileExists(fileName)) {
    values.expectedId = ScheduledID(n, today);
    WriteDiskID(fileName, values.expectedId, now);
  } else {
    found = ReadDiskID(fileName);
    // Neither expectedId nor the mismatch flag is set for an empty file.
    if (found.empty()) {
      // The next run labels the disk afresh; a file that will not go away changes nothing now.
      RemoveFile(fileName);
    } else {
      values.expectedId = ScheduledID(n, today);
      // On a day that is not checked, expectedId is still set, but diskMismatch and nextDisk are
      // left as they were.
      if (CheckFlag(n, today)) {
        out.LogLine("Checking Disk ID", false);
        if (SameText(found, values.expectedId)) {
          out.LogLine("Disk ID Check: OK", false);
        } else {
          out.LogLine("Disk ID INCORRRECT: ID = " + found + ", Should be: " + values.expectedId, false);
          values.diskMismatch = true;
        }
        values.nextDisk = NextDisk(n, today);
        if (!values.nextDisk.empty()) out.LogLine("Next Disk is: " + values.nextDisk, false);
      }
    }
  }
  values.foundId = found;
  out.LogLine("Disk ID " + found, false);
}

}  // namespace tavik
