/*
 * Records one backup run in the history and tells the monitoring about it. THistoryRecorder opens
 * the history lazily on its first write, and after the first failure it writes nothing more and
 * hands no history to the metrics. The calls build on each other in order. RunStarted sets runId_,
 * which every later record uses. DiskSeen sets diskFolder_ for the free-space readings and
 * readBack_ for UnrepairedReadBacks and CopiedAgain. Volume, called once per volume, adds to
 * tally_. RunEnded and then TellRunEnd close the run. Metrics are built only when a metrics file
 * or Pushgateway asks for them, and are built once per publication.
 */
#include "run/uHistoryRecorder.h"

#include <algorithm>
#include <memory>

#include "QorvLib/uQorvFiles.h"
#include "core/uDiskIdentity.h"
#include "core/uJobSettings.h"
#include "core/uManifest.h"
#include "core/uRunOutput.h"
#include "history/uHistoryTables.h"
#include "history/uMonitoring.h"
#include "notify/uNotifier.h"
#include "notify/uNotifierSend.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "platform/uSystem.h"
#include "run/uRunLock.h"

namespace tavik {

namespace {

// What a volume's destination holds: each file's name, folded for the case-blind comparison.
std::set<std::string> Held(const std::string& folder) {
  std::set<std::string> r;
  // Lower-casing here is what lets Describe's before.count(LowerCase(name)) match names whose case
  // changed.
  for (const TFoundFile& f : ListFiles(folder + "*", false)) r.insert(LowerCase(f.name));
  return r;
}

// The chain the destination holds (its newest full image, copies keep the source's time), the
// last of its incrementals by name, and what the volume added to it.
void Describe(const TVolumeJob& job, const std::set<std::string>& before, THistoryVolume& v) {
  const std::string folder = IncludeTrailingSeparator(job.Destination);
  int64_t newest = 0;
  std::string newestIncremental;
  const std::vector<TFoundFile> files = ListFiles(folder + "*", false);
  for (const TFoundFile& f : files) {
    if (f.name == TManifest::FileName) continue;  // the disk's manifest is no copy
    // A full image is any .spf file whose name starts with the volume's name.
    const bool full = MatchesMask(f.name, job.Volume + "*.spf");
    const bool added = !before.count(LowerCase(f.name));
    // Files that were already there and are not full images (older incrementals, say) neither
    // count as copied nor can start the chain.
    if (!full && !added) continue;
    TFileInfo info;
    // A file whose details cannot be read is left out of the counts and the chain without any
    // warning.
    if (!PathInfo(folder + f.name, info)) continue;
    if (added) {
      ++v.filesCopied;
      v.bytesCopied += info.size;
    }
    // The empty-chain test makes the first full image win even when its time is not above the
    // initial 0. With A.spf at 100 and B.spf at 200, chain ends as "B".
    if (full && (v.chain.empty() || info.modified.sec > newest)) {
      newest = info.modified.sec;
      v.chain = ChangeFileExt(f.name, "");
    }
  }
  // A second pass is needed because the chain is only known once the first pass ends. The greatest
  // lower-cased name wins, so "b_i002.spi" beats "B_i001.spi".
  for (const TFoundFile& f : files)
    if (!v.chain.empty() && MatchesMask(f.name, v.chain + "*.spi") &&
        LowerCase(f.name) > LowerCase(newestIncremental))
      newestIncremental = f.name;
  v.newestIncremental = newestIncremental;
}

}  // namespace

std::vector<std::string> ProgramFiles(const std::string& logFilePath) {
  std::vector<std::string> files = {SettingsFilePath(), RunLockPath(), JobSettingsPath()};
  // The history file plus each companion name built by appending the suffix to its path.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) files.push_back(HistoryFilePath() + suffix);
  if (!logFilePath.empty()) files.push_back(logFilePath);
  return files;
}

// Nothing is opened here; the history is opened by the first Write.
THistoryRecorder::THistoryRecorder(TLineOutput& out, const TNotifier& notifier, std::string historyPath)
    : out_(out), notifier_(notifier), path_(std::move(historyPath)) {}

THistoryRecorder::~THistoryRecorder() = default;

void THistoryRecorder::Write(const std::function<void(THistory&)>& write) {
  // Once one write has failed, every later write is skipped, so a broken history costs the run one
  // error line, not one per record.
  if (failed_) return;
  try {
    // Opening inside the try makes a history that cannot be opened count as the first failure.
    if (!history_) history_ = std::make_unique<THistory>(path_);
    write(*history_);
  } catch (const std::exception& e) {
    failed_ = true;
    // Dropping the handle makes ReportTables return empty tables after a failure; the callers that
    // hand the history to the monitoring test failed_ themselves.
    history_.reset();
    out_.LogLine(std::string("History not recorded: ") + e.what(), true);
  }
}

std::optional<int64_t> THistoryRecorder::FreeBytes() {
  int64_t free = 0, total = 0;
  // No figure rather than 0 when the disk's space cannot be read, so the history can tell
  // "unknown" apart from "full".
  if (!DiskSpace(diskFolder_, free, total)) return std::nullopt;
  return free;
}

void PingStartOf(TLineOutput& out, const std::string& url) {
  // An empty URL means no ping is configured.
  if (url.empty()) return;
  const std::string why = PingStart(url, NotifierSmtpTimeout());
  if (!why.empty())
    out.LogLine(WarningPrefix + ("ping " + PingAddress(url, "start") + " failed: " + why), false);
}

namespace {

// What the server says of itself beside the history: its site and name, the job file's image-age
// limit, and only the volumes the job file still names. A job file that cannot be read leaves
// the limit out and the volumes as the history has them.
void AddServerFacts(TMetrics& m, const TNotifier& n) {
  m.site = n.SiteID;
  m.host = LocalComputerName();
  try {
    const std::string jobPath = JobSettingsPath();
    // Without a job file the site and host are kept, but there is no age limit and no volume
    // filtering.
    if (!FileExists(jobPath)) return;
    const TJobSettings job(jobPath);
    m.maxImageAgeHours = job.MaxImageAgeHours();
    std::vector<std::string> names;
    for (const TVolumeJob& v : job.VolumeJobs()) names.push_back(v.Volume);
    KeepVolumes(m, names);
  } catch (const std::exception&) {
    // The limit and the list are a refinement; the metrics go without them.
  }
}

// The metrics file rewritten and the metrics pushed, as the settings ask; each failure is a
// warning line.
using TWarn = std::function<void(const std::string&)>;

TWarn WarnTo(TRunOutput& out) {
  // The lambda holds out by reference, so it must not be called after out is gone.
  return [&out](const std::string& line) { out.LogLine(WarningPrefix + line, false); };
}

void PublishMetrics(const TWarn& warn, const TNotifier& n, const std::function<const std::string&()>& metrics,
                    const std::string& logFilePath) {
  if (!n.MetricsFile.empty()) {
    // Gives the metrics file's path and the program's own files to MetricsFileProblem; a non-empty
    // answer means the file is not written.
    if (const std::string problem = MetricsFileProblem(n.MetricsFile, ProgramFiles(logFilePath));
        !problem.empty()) {
      warn("metrics file skipped: " + problem);
    } else {
      try {
        WriteMetricsFile(n.MetricsFile, metrics());
      } catch (const std::exception& e) {
        warn(std::string("metrics not written: ") + e.what());
      }
    }
  }
  if (!n.PushgatewayURL.empty()) {
    const std::string host = LocalComputerName();
    // A second call to metrics() here reuses the text LazyMetrics cached for the file.
    const std::string why = PushMetrics(n.PushgatewayURL, n.SiteID, host, metrics(), NotifierSmtpTimeout());
    if (!why.empty())
      warn("metrics not pushed to " + PushAddress(n.PushgatewayURL, n.SiteID, host) + ": " + why);
  }
}

// The metrics of history (or fallback without one, or when it cannot be read), adjusted by
// change, made only when something asks for them.
std::function<const std::string&()> LazyMetrics(const TWarn& warn, const TNotifier& n, THistory* history,
                                                const TMetrics& fallback,
                                                const std::function<void(TMetrics&)>& change) {
  // Shared so that every copy of the returned function fills and reads the same cache.
  auto text = std::make_shared<std::optional<std::string>>();
  return [warn, &n, history, fallback, change, text]() -> const std::string& {
    if (!*text) {
      TMetrics m = fallback;
      if (history) {
        try {
          // On failure m stays the fallback, so the metrics still describe this run.
          m = MetricsFromHistory(*history);
        } catch (const std::exception& e) {
          warn(std::string("metrics from the run alone: ") + e.what());
        }
      }
      AddServerFacts(m, n);
      // The caller's change runs last, so it overrides both the history and the server facts.
      if (change) change(m);
      *text = MetricsText(m);
    }
    // The reference points into the shared cache and stays valid while any copy of this function
    // lives.
    return **text;
  };
}

}  // namespace

void TellMonitoringEnd(TRunOutput& out, const TNotifier& n, THistory* history, const TMetrics& fallback,
                       const std::string& pingUrl, int status, const std::string& logFilePath) {
  // Metrics go out before the ping, so a slow ping cannot delay them.
  PublishMetrics(WarnTo(out), n, LazyMetrics(WarnTo(out), n, history, fallback, nullptr), logFilePath);
  if (!pingUrl.empty()) {
    const std::string what = std::to_string(status);
    const std::string why =
        PingEnd(pingUrl, status, LastLines(logFilePath, PingLogLines), NotifierSmtpTimeout());
    if (!why.empty())
      out.LogLine(WarningPrefix + ("ping " + PingAddress(pingUrl, what) + " failed: " + why), false);
  }
}

void TellMonitoringStart(TLineOutput& out, const TNotifier& n, THistory* history, TDateTime start) {
  TMetrics alone;
  // Without a history, the metrics show a run that starts and ends at start; the change then marks
  // it as still running.
  alone.runStart = alone.runEnd = start;
  PublishMetrics(WarnTo(out), n,
                 LazyMetrics(WarnTo(out), n, history, alone, [&](TMetrics& m) { m.running = start; }), "");
}

void TellMonitoringPreCheck(const std::function<void(const std::string&)>& warn, const TNotifier& n,
                            THistory* history, int status, const std::string& diskIn, bool diskKnown) {
  // One timestamp for the whole pre-check, taken before any metrics are built.
  const TDateTime at = Now();
  PublishMetrics(warn, n,
                 LazyMetrics(warn, n, history, TMetrics{},
                             [&](TMetrics& m) {
                               m.running.reset();  // a pre-check never runs beside a run
                               if (diskKnown) m.diskIn = diskIn;
                               // The reason is chosen in order. ExitOk gives none, and
                               // ExitWrongDisk gives wrong disk. Any other status gives "other"
                               // when the disk could be identified and "absent" when it could not.
                               m.preCheck = TMetrics::TPreCheck{at, status,
                                                                status == ExitOk          ? RunReasonNone
                                                                : status == ExitWrongDisk ? RunReasonWrongDisk
                                                                : diskKnown               ? RunReasonOther
                                                                            : RunReasonDiskAbsent};
                             }),
                 "");
}

void PreCheckMonitoring(const std::string& jobSettingsPath, int status,
                        const std::function<void(const std::string&)>& warn) {
  try {
    TNotifier n;
    LoadSettings(n);
    // With nowhere to publish, neither the disk nor the history is read.
    if (n.MetricsFile.empty() && n.PushgatewayURL.empty()) return;
    std::string diskIn;
    bool diskKnown = false;
    if (FileExists(jobSettingsPath)) {
      const TJobSettings job(jobSettingsPath);
      const std::string idPath = job.IDPath();
      // A job with no IDPath leaves diskKnown false, which reports as disk absent.
      if (!idPath.empty()) {
        diskKnown = true;
        // An empty answer means the disk is present. When it is missing, diskKnown stays true with
        // diskIn empty, which means no disk is in.
        if (BackupDiskMissing(idPath, job.SystemDiskAllowed()).empty()) {
          try {
            diskIn = ReadDiskID(IdentityFilePath(IncludeTrailingSeparator(idPath)));
          } catch (const std::exception&) {
            diskKnown = false;  // a disk is in, but which one cannot be told
          }
        }
      }
    }
    std::unique_ptr<THistory> history;
    try {
      // Opened read-only. With no history file the metrics come from an empty TMetrics plus the
      // pre-check.
      if (FileExists(HistoryFilePath()))
        history = std::make_unique<THistory>(HistoryFilePath(), THistory::TMode::Read);
    } catch (const std::exception& e) {
      warn(std::string("metrics without the history: ") + e.what());
    }
    TellMonitoringPreCheck(warn, n, history.get(), status, diskIn, diskKnown);
  } catch (const std::exception& e) {
    warn(std::string("pre-check metrics not written: ") + e.what());
  }
}

void THistoryRecorder::RunStarted(TDateTime start) {
  // Kept for RunEnded's fallback metrics when the history is unusable.
  start_ = start;
  // If this write fails, runId_ stays 0, but nothing else is recorded against it because all later
  // writes are skipped.
  Write([&](THistory& h) { runId_ = h.RecordRunStart(start, LocalComputerName()); });
  PingStartOf(out_, notifier_.PingURL);
  TellMonitoringStart(out_, notifier_, failed_ ? nullptr : history_.get(), start);
}

void THistoryRecorder::DiskSeen(const TRunValues& values, const std::string& diskFolder,
                                const std::string& unlabelledName) {
  diskFolder_ = diskFolder;
  std::string id = values.foundId;
  // A disk labelled by this very run carries the label just written.
  if (id.empty() && !diskFolder.empty()) {
    try {
      id = ReadDiskID(IdentityFilePath(IncludeTrailingSeparator(diskFolder)));
    } catch (const std::exception&) {
      id.clear();
    }
  }
  int64_t free = 0, total = 0;
  // When the space is unknown, both free and total are recorded as absent.
  const bool known = DiskSpace(diskFolder_, free, total);
  // A read-back of a disk without an ID was recorded under where it was found: its failures are
  // copied again all the same.
  const std::string readBackDisk = id.empty() ? unlabelledName : id;
  Write([&](THistory& h) {
    if (!readBackDisk.empty()) {
      readBack_ = h.LastVerification(readBackDisk);
      // A read-back with nothing outstanding is dropped, so UnrepairedReadBacks finds nothing to
      // copy again.
      if (readBack_ && readBack_->Outstanding() == 0) readBack_.reset();
    }
    h.RecordDisk(runId_, id, values.expectedId, known ? std::optional<int64_t>(free) : std::nullopt,
                 known ? std::optional<int64_t>(total) : std::nullopt);
  });
}

void THistoryRecorder::Volume(const TVolumeJob& job,
                              const std::function<std::optional<TDateTime>()>& rotate) {
  // This volume's own errors are the ones appended after this count.
  const size_t errorsBefore = out_.ErrorLines().size();
  // When the destination does not exist yet, before is empty. If the rotation then creates it,
  // Describe counts every file in it as copied.
  const bool listed = !failed_ && job.Complete() && FolderExists(job.Destination);
  const std::set<std::string> before =
      listed ? Held(IncludeTrailingSeparator(job.Destination)) : std::set<std::string>();
  const int64_t began = MonotonicMs();
  THistoryVolume v;
  v.volume = job.Volume;
  v.result = "OK";
  auto record = [&] {
    // The tally counts every volume even after the history failed, so the closing event's counts
    // stay whole.
    ++tally_.volumes;
    // A volume is only OK if it added no error line, even when its result says "OK".
    const bool ok = v.result == "OK" && out_.ErrorLines().size() == errorsBefore;
    if (ok) ++tally_.volumesOk;
    if (failed_) return;
    v.seconds = static_cast<double>(MonotonicMs() - began) / 1000.0;
    v.ended = Now();
    if (job.Complete() && FolderExists(job.Destination)) Describe(job, before, v);
    tally_.filesCopied += v.filesCopied;
    tally_.bytesCopied += v.bytesCopied;
    // What the volume wrote first among its error lines says what went wrong.
    if (v.result == "OK" && out_.ErrorLines().size() > errorsBefore)
      v.result = out_.ErrorLines()[errorsBefore];
    Write([&](THistory& h) { h.RecordVolume(runId_, v, FreeBytes()); });
  };
  try {
    v.newestImage = rotate();
  } catch (const std::exception& e) {
    v.result = e.what();
    // A rotation that throws is recorded with the exception's text as its result, then the
    // exception is rethrown to the caller.
    record();
    throw;
  }
  record();
}

void THistoryRecorder::RunEnded(TDateTime end, const TRunValues& values, const std::string& logFilePath) {
  const int errors = static_cast<int>(out_.ErrorLines().size());
  // With errors, RunExitStatus gets true. TellRunEnd derives the same status from the same lines.
  const int status = RunExitStatus(errors > 0, values.diskMismatch);
  Write([&](THistory& h) {
    h.RecordRunErrors(runId_, out_.ErrorLines());
    // Free space is read again at the end, after the copies.
    h.RecordRunEnd(runId_, end, status, errors, FreeBytes());
  });
  // Without a history the metrics still tell how this run went.
  TMetrics alone;
  alone.runStart = start_;
  alone.runEnd = end;
  alone.exitStatus = status;
  alone.errorLines = errors;
  TellMonitoringEnd(out_, notifier_, failed_ ? nullptr : history_.get(), alone, notifier_.PingURL, status,
                    logFilePath);
}

void THistoryRecorder::TellRunEnd(const TRunValues& values) {
  const int status = RunExitStatus(!out_.ErrorLines().empty(), values.diskMismatch);
  // The event's priority is passed to JournalLineAt as-is.
  const TRunEndEvent event = RunEndEvent(status, out_.ErrorLines(), tally_, values);
  JournalLineAt(event.text, event.priority);
}

TRunEndEvent RunEndEvent(int status, const std::vector<std::string>& errorLines, const TRunTally& tally,
                         const TRunValues& values) {
  TRunEndEvent e;
  // With 2 of 3 volumes OK, 1 file and 0 errors, this reads "2 of 3 volumes without an error, 1
  // file copied (…), 0 error lines".
  const std::string counts = std::to_string(tally.volumesOk) + " of " + std::to_string(tally.volumes) +
                             " volumes without an error, " + std::to_string(tally.filesCopied) +
                             (tally.filesCopied == 1 ? " file" : " files") + " copied (" +
                             BytesText(tally.bytesCopied) + "), " + std::to_string(errorLines.size()) +
                             (errorLines.size() == 1 ? " error line" : " error lines");
  const std::string disk = values.foundId.empty() ? "" : "; disk " + values.foundId + " in";
  if (status == ExitFailed) {
    e.priority = 3;
    e.text = "Backup run failed (exit status 1): " + counts + disk +
             (errorLines.empty() ? "" : "; the first error: " + errorLines.front());
  } else if (status == ExitWrongDisk) {
    e.priority = 4;
    // The wrong-disk text always names the found disk, even when foundId is empty.
    e.text = "Backup run on the wrong disk (exit status 3): " + counts + "; disk " + values.foundId +
             " in, " + values.expectedId + " expected";
  } else {
    e.priority = 5;
    e.text = "Backup run completed (exit status 0): " + counts + disk +
             (values.nextDisk.empty() ? "" : "; next disk " + values.nextDisk);
  }
  return e;
}

std::vector<TVerifyFailure> THistoryRecorder::UnrepairedReadBacks(const TVolumeJob& job) {
  std::vector<TVerifyFailure> r;
  // Nothing is returned when there was no failed read-back, when recording has failed, or when the
  // job is incomplete.
  if (!readBack_ || failed_ || !job.Complete()) return r;
  const std::string folder = IncludeTrailingSeparator(job.Destination);
  // Only unrepaired files directly inside the destination are kept. With folder "E:\C\",
  // "E:\C\a.spi" is kept, but "E:\C\x\a.spi" and "E:\C\" itself are not.
  for (const TVerifyFailure& f : readBack_->failed)
    if (f.repair == TVerifyFailure::NotRepaired && f.path.size() > folder.size() &&
        f.path.compare(0, folder.size(), folder) == 0 &&
        f.path.find(PathDelim, folder.size()) == std::string::npos)
      r.push_back(f);
  return r;
}

void THistoryRecorder::CopiedAgain(const std::string& path) {
  if (!readBack_) return;
  // Goes through Write, so a failure here also ends recording for the rest of the run.
  Write([&](THistory& h) { h.RecordCopiedAgain(readBack_->id, path); });
}

TReportHistory THistoryRecorder::ReportTables(TDateTime now) {
  TReportHistory r;
  if (!history_ || failed_) return r;
  try {
    const std::vector<THistoryVolume> volumes = history_->Volumes(runId_);
    const std::vector<TRotationDisk> disks =
        history_->Rotation(now, notifier_.IDDisk ? ScheduledDisks(notifier_) : std::vector<std::string>());
    if (!volumes.empty()) r.volumesHtml = "<b>Volumes</b><br />\r\n" + VolumesHtml(volumes);
    if (!disks.empty()) r.rotationHtml = "<br /><b>Rotation</b><br />\r\n" + RotationHtml(disks);
    r.overdueLine = OverdueLine(disks);
  } catch (const std::exception&) {
    // The tables are a courtesy: a history that cannot be read leaves the mails as they were.
    r = TReportHistory{};
  }
  return r;
}

}  // namespace tavik
