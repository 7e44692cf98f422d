#pragma once
// The job settings file: where the disk's identity file lives and, per volume, what to copy where.
// The operator writes it by hand beside the program; it is read afresh for every run.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QorvLib/uQorvFiles.h"  // SplitList
#include "platform/uIniFile.h"

namespace tavik {

// The program's own path with its extension replaced by (or, without one, extended with) ".ini".
std::string JobSettingsPath();
std::string JobSettingsPathFor(const std::string& executablePath);
// The error line of a run, and the pre-check's failure, when the job file is not there.
std::string JobSettingsNotFound(const std::string& path);

inline constexpr int DefaultMaxImageAgeHours = 48;

// One volume of the job: entry i of "Source", "Destination" and the volume list.
struct TVolumeJob {
  std::string Source;
  std::string Destination;
  std::string Volume;
  bool HasDestination = false;  // false when "Destination" has fewer entries than "Source"
  bool HasVolume = false;       // the same for the volume list
  // The job's limit, the same for every volume; 0 (no limit) unless read from a job file.
  int MaxImageAgeHours = 0;
  // Both partners are there and not empty; whether the source folder exists is the run's test.
  bool Complete() const { return HasDestination && HasVolume && !Destination.empty() && !Volume.empty(); }
};

// Every key the job file's section may hold, and which of them a working job needs ("Volume" may
// be written "Volumne").
const std::vector<std::string>& JobSettingKeys();
const std::vector<std::string>& RequiredJobSettingKeys();

// The file is read at the first key asked for and kept for the object's life (one object per
// run): without following a link at its name beyond the link the administrator's setup may lead
// through (the package's own, to /etc/tavik), never waiting on a FIFO or a device, a regular file
// of at most ProfileFileMax bytes. Any key of a file refused throws EInOutError "Cannot read
// <path>: <reason>"; a file that is not there reads as empty, as callers look for it first.
class TJobSettings {
 public:
  explicit TJobSettings(std::string path = JobSettingsPath());
  const std::string& Path() const { return path_; }
  // Why the file cannot be read, "" when it can be or is not there.
  std::string Problem() const;
  // The section and key of every key line, in file order.
  std::vector<std::pair<std::string, std::string>> Keys() const;

  // The identity file's folder with its trailing separator; empty when the key is empty.
  std::string IDPath() const;
  std::vector<std::string> Sources() const;
  std::vector<std::string> Destinations() const;
  // "Volume", or "Volumne" when "Volume" yields nothing but blanks; the two are never merged.
  std::vector<std::string> Volumes() const;
  // Reads "Destination", the volume list and "Source" in that order and pairs them by position;
  // one entry per "Source" entry.
  std::vector<TVolumeJob> VolumeJobs() const;
  // "VerifyCopies": every copy is read back from the disk and compared before it takes its
  // name. Off unless the key holds a number other than 0.
  bool VerifyCopies() const;
  // "SystemDiskAllowed": IDPath may be a folder of the system disk without an identity file (a
  // folder used as the disk on purpose). Off unless the key holds a number other than 0.
  bool SystemDiskAllowed() const;
  // "MaxImageAgeHours": a chain whose newest image is older is an error (the imaging stopped);
  // 0 switches the check off; DefaultMaxImageAgeHours when the key is absent or no number.
  int MaxImageAgeHours() const;
  // A list key ("Source", "Destination", "Volume") whose whole value is one pair of quotes around
  // entries split at a blank or a comma (Source="D:\Daten Süd"): the pair is dropped before the
  // list is split, as the file's rules say and stored files rely on, so it is read as several
  // entries. One line for each such key, saying what was read and how to keep the entry whole.
  std::vector<std::string> QuotingNotes() const;

 private:
  std::string Read(const std::string& key) const;
  const TProfile& Profile() const;
  std::string path_;
  mutable std::optional<TProfile> profile_;
  mutable std::string problem_;
};

}  // namespace tavik
