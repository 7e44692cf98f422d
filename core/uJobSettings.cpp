/*
 * Reads the job's INI file through TJobSettings. Every key goes through Read, which takes it from
 * the "Main" section of a TProfile loaded on first use and then kept. A failed load is stored in
 * problem_ and thrown again by every later accessor, while Problem reports it without throwing.
 * The typed accessors turn the raw strings into the job's values, and VolumeJobs pairs the lists
 * entry by entry into TVolumeJob records.
 */
#include "core/uJobSettings.h"

#include "QorvLib/uQorvFiles.h"
#include "platform/uErrors.h"
#include "platform/uIniFile.h"
#include "platform/uSystem.h"

namespace tavik {

namespace {
const char* const MainSection = "Main";
}  // namespace

std::string JobSettingsPathFor(const std::string& executablePath) {
  // Example: "/opt/x/TavikBackupCopy" gives "/opt/x/TavikBackupCopy.ini".
  return ChangeFileExt(executablePath, ".ini");
}

std::string JobSettingsNotFound(const std::string& path) {
  return "Job settings file " + path + " not found";
}

const std::vector<std::string>& JobSettingKeys() {
  static const std::vector<std::string> keys = {
      "IDPath",  "Source",       "Destination",       "Volume",
      "Volumne", "VerifyCopies", "SystemDiskAllowed", "MaxImageAgeHours"};
  return keys;
}

const std::vector<std::string>& RequiredJobSettingKeys() {
  static const std::vector<std::string> keys = {"IDPath", "Source", "Destination", "Volume"};
  return keys;
}

std::string JobSettingsPath() {
  return JobSettingsPathFor(ExecutablePath());
}

TJobSettings::TJobSettings(std::string path) : path_(std::move(path)) {}

const TProfile& TJobSettings::Profile() const {
  // The profile is stored even when loading fails, so the file is read at most once per object and
  // a failure lasts for the object's life.
  if (!profile_) {
    TProfile p;
    std::string why;
    if (!p.Load(path_, why, TProfileLinks::Followed)) problem_ = "Cannot read " + path_ + ": " + why;
    profile_ = std::move(p);
  }
  // Every call after a failure throws again, not only the first.
  if (!problem_.empty()) throw EInOutError(problem_);
  return *profile_;
}

std::string TJobSettings::Problem() const {
  try {
    // The exception is discarded because problem_ already holds its text.
    Profile();
  } catch (const EInOutError&) {
  }
  return problem_;
}

std::vector<std::pair<std::string, std::string>> TJobSettings::Keys() const {
  return Profile().Keys();
}

std::string TJobSettings::Read(const std::string& key) const {
  return Profile().String(MainSection, key, "");
}

bool TJobSettings::VerifyCopies() const {
  return TextToInt64(Read("VerifyCopies")) != 0;
}

bool TJobSettings::SystemDiskAllowed() const {
  return TextToInt64(Read("SystemDiskAllowed")) != 0;
}

int TJobSettings::MaxImageAgeHours() const {
  const std::string text = Trim(Read("MaxImageAgeHours"));
  // Only 1 to 6 digits after trimming count as a value. "72" gives 72 and "0" gives 0, while "",
  // "-1", "4h" and "1000000" all give the default 48.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return DefaultMaxImageAgeHours;
  // The six-digit cap keeps the value at 999999 or below, so the cast to int cannot overflow.
  return static_cast<int>(TextToInt64(text));
}

std::string TJobSettings::IDPath() const {
  std::string p = Read("IDPath");
  // The trailing separator lets callers append a file name directly, as IdentityFilePath does.
  return p.empty() ? p : IncludeTrailingSeparator(p);
}

std::vector<std::string> TJobSettings::Sources() const {
  return SplitList(Read("Source"));
}

std::vector<std::string> TJobSettings::Destinations() const {
  return SplitList(Read("Destination"));
}

std::vector<std::string> TJobSettings::Volumes() const {
  std::vector<std::string> volumes = SplitList(Read("Volume"));
  std::string joined;
  for (const std::string& v : volumes) joined += v + "\r\n";
  // Joining the entries and trimming the result detects a list that is empty or holds only blanks;
  // only then is "Volumne" read instead.
  if (Trim(joined).empty()) volumes = SplitList(Read("Volumne"));
  return volumes;
}

std::vector<std::string> TJobSettings::QuotingNotes() const {
  std::vector<std::string> notes;
  for (const char* key : {"Source", "Destination", "Volume", "Volumne"}) {
    const std::string raw = Profile().String(MainSection, key, "", false);
    // Only a value that starts and ends with the same quote character, with no other copy of it in
    // between, qualifies. "'a' 'b'" is skipped.
    if (raw.size() < 2 || (raw[0] != '"' && raw[0] != '\'') || raw.back() != raw[0] ||
        raw.find(raw[0], 1) != raw.size() - 1)
      continue;
    const std::string inner = raw.substr(1, raw.size() - 2);
    const std::vector<std::string> entries = SplitList(inner);
    // A value that splits into a single entry is read the same with or without its quotes, so it
    // gets no note.
    if (entries.size() < 2) continue;
    std::string read;
    for (size_t i = 0; i < entries.size(); ++i) read += (i ? ", \"" : "\"") + entries[i] + "\"";
    // Example: Source="D:\Daten Süd" gives a note that it is read as 2 entries ("D:\Daten", "Süd")
    // and suggests Source='"D:\Daten Süd"'.
    notes.push_back(std::string(key) + "=" + raw + " is read as " + std::to_string(entries.size()) +
                    " entries (" + read +
                    "): the quotes around a whole value are dropped before its list is split at "
                    "blanks and commas; to keep it one entry, write " +
                    key + "='\"" + inner + "\"'");
  }
  return notes;
}

std::vector<TVolumeJob> TJobSettings::VolumeJobs() const {
  const std::vector<std::string> destinations = Destinations();
  const std::vector<std::string> volumes = Volumes();
  const std::vector<std::string> sources = Sources();
  const int maxAge = MaxImageAgeHours();
  std::vector<TVolumeJob> jobs;
  // There is one job per Source entry; Destination or volume entries beyond the last source are
  // ignored.
  jobs.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    TVolumeJob job;
    job.Source = sources[i];
    // A source without a partner at the same position keeps an empty field, with its flag false.
    job.HasDestination = i < destinations.size();
    if (job.HasDestination) job.Destination = destinations[i];
    job.HasVolume = i < volumes.size();
    if (job.HasVolume) job.Volume = volumes[i];
    job.MaxImageAgeHours = maxAge;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

}  // namespace tavik
