/*
 * Collects the backup state from the history into a TMetrics and sends it out over HTTP in the
 * Prometheus text format, beside start and end pings. MetricsFromHistory reads the last run,
 * per-volume successes, disks, read-backs and newest images; KeepVolumes drops volumes no longer
 * in the job; MetricsText writes each gauge family with HELP and TYPE lines and samples that all
 * carry the site and host labels. PushMetrics PUTs that text to a Pushgateway address whose
 * grouping key is the site and host. Label values pass through ValidUtf8 and Escaped, so no name
 * can break a sample line.
 */
#include "history/uMonitoring.h"

#include <algorithm>

#include <cctype>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>

#include "QorvLib/uQorvFiles.h"
#include "core/uExitStatus.h"
#include "core/uVersion.h"
#include "history/uHistory.h"
#include "mail/VumAttFile.h"
#include "platform/uErrors.h"
#include "platform/uHttp.h"

namespace tavik {

namespace {

std::string Seconds(TDateTime t) {
  // Unix seconds with millisecond precision: 1500 ms gives "1.500".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms) / 1000.0);
  return buf;
}

// Backslash and line feed escaped, and for a label value the double quote too.
std::string Escaped(const std::string& text, bool quote) {
  std::string r;
  for (char c : text) {
    if (c == '\\' || (quote && c == '"'))
      r += std::string("\\") + c;
    else if (c == '\n')
      r += "\\n";
    else
      r += c;
  }
  return r;
}

}  // namespace

// Copies each well-formed UTF-8 sequence and replaces each byte that cannot start one with U+FFFD,
// then tries again at the next byte. Lead bytes C0, C1 and F5 to FF, and stray continuation bytes,
// get no length and are replaced. Example: "a", E9, "b" keeps "a", replaces E9 because "b" is no
// continuation byte, then keeps "b".
std::string ValidUtf8(const std::string& text) {
  std::string r;
  r.reserve(text.size());
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = b[i];
    size_t len = 0;
    // E0 needs at least A0 and F0 at least 90 (no overlong forms); ED allows at most 9F (no
    // surrogates) and F4 at most 8F (nothing past U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range, narrowed where overlong or surrogate
    if (c < 0x80)
      len = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A sequence cut off by the string's end fails here and its lead byte is replaced.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char lowest = k == 1 ? lo : 0x80, highest = k == 1 ? hi : 0xBF;
      ok = b[i + k] >= lowest && b[i + k] <= highest;
    }
    if (ok) {
      r.append(text, i, len);
      i += len;
    } else {
      r += "\xEF\xBF\xBD";
      // One replacement per bad byte, advancing one byte, so a valid sequence right after a broken
      // one is still kept.
      ++i;
    }
  }
  return r;
}

namespace {

// Accumulates the exposition text. Family must precede its family's samples; a family with no
// samples still writes its HELP and TYPE lines.
class TMetricsWriter {
 public:
  explicit TMetricsWriter(const TMetrics& m)
      : common_("site=\"" + EscapeLabelValue(m.site) + "\",host=\"" + EscapeLabelValue(m.host) + "\"") {}
  void Family(const char* name, const char* help) {
    text_ += std::string("# HELP ") + name + " " + Escaped(help, false) + "\n";
    text_ += std::string("# TYPE ") + name + " gauge\n";
  }
  void Sample(const char* name, const std::string& value, const char* label = nullptr,
              const std::string& labelValue = "") {
    text_ += std::string(name) + "{" + common_;
    if (label) text_ += std::string(",") + label + "=\"" + EscapeLabelValue(labelValue) + "\"";
    text_ += "} " + value + "\n";
  }
  const std::string& Text() const { return text_; }

 private:
  std::string common_;
  std::string text_;
};

// RFC 4648's URL-safe alphabet, padded, as the Pushgateway reads a label value in a path.
std::string Base64Url(const std::string& bytes) {
  // Only + and / are swapped; the padding Encode produces stays.
  std::string r = TBase64Codec().Encode(bytes, false);
  std::replace(r.begin(), r.end(), '+', '-');
  std::replace(r.begin(), r.end(), '/', '_');
  return r;
}

// One request, a GET without a body; empty when the service answered with a success status.
std::string Request(const std::string& address, const std::string* postBody, int32_t timeoutMs,
                    const char* method = nullptr) {
  return HttpRequest(address, postBody, timeoutMs, method, std::string("TavikBackupCopy/") + ProgramVersion);
}

}  // namespace

// Status 0 always gives no reason. Otherwise lines are scanned in order and each line against the
// causes in table order, so the first line holding any mark decides: an early "Cannot list "
// outranks a later "No space left on device". The match is case-sensitive. Only when no line
// matches does ExitWrongDisk give the wrong-disk reason.
std::string RunReason(int exitStatus, const std::vector<std::string>& errorLines) {
  if (exitStatus == 0) return RunReasonNone;
  struct TCause {
    const char* reason;
    std::vector<const char*> marks;  // a line holding one of them names the cause
  };
  static const std::vector<TCause> causes = {
      {RunReasonDiskAbsent, {"Backup disk not found at ", "Backup disk at ", "IDPath is not set in "}},
      {RunReasonSourceMissing, {"Source Directory ", "No full backup ", "Cannot list "}},
      {RunReasonNoRoom, {" does not fit on ", "No space left on device", "Not enough room on "}},
      {RunReasonStaleImage, {"Newest image of "}},
      {RunReasonReadBack, {"Read-back of disk ", "read-back"}},
  };
  for (const std::string& line : errorLines)
    for (const TCause& c : causes)
      for (const char* mark : c.marks)
        if (line.find(mark) != std::string::npos) return c.reason;
  return exitStatus == ExitWrongDisk ? RunReasonWrongDisk : RunReasonOther;
}

TMetrics MetricsFromHistory(THistory& history) {
  // Two runs suffice: the newest, and the one before it when the newest is still going.
  std::vector<THistoryRun> runs = history.LastRuns(2);
  if (runs.empty()) throw EInOutError("History " + history.Path() + " holds no runs");
  TMetrics m;
  // The newest run without an end is in progress while its process runs; the run before it is
  // the last one that can be told. A run that never ended still stands for itself when it is
  // the only one.
  if (!runs.front().end && runs.size() > 1) {
    m.running = runs.front().start;
    runs.erase(runs.begin());
  }
  // The list is never empty here, since a run is erased only when there were two.
  const THistoryRun* last = &runs.front();
  m.runStart = last->start;
  // A run without an end reports its start as its end, so the end gauge always has a value.
  m.runEnd = last->end.value_or(last->start);
  m.exitStatus = last->exitStatus;
  m.errorLines = last->errorLines;
  m.reason = RunReason(last->exitStatus, history.RunErrors(last->id));
  m.diskIn = last->diskFound;
  m.lastSuccess = history.LastSuccess();
  const std::vector<std::pair<std::string, TDateTime>> successes = history.VolumeSuccesses();
  for (const THistoryVolume& v : history.Volumes(last->id)) {
    TMetrics::TVolume mv{v.volume, v.bytesCopied, std::nullopt};
    // A linear search; VolumeSuccesses holds one entry per volume, so at most one matches.
    for (const auto& [name, when] : successes)
      if (name == v.volume) mv.lastSuccess = when;
    m.volumes.push_back(mv);
  }
  // A night that never reached a volume (the disk not there) copied nothing of it; its series
  // stay, so an alert on a volume's age fires instead of falling silent.
  for (const auto& success : successes)
    if (std::none_of(m.volumes.begin(), m.volumes.end(),
                     [&](const TMetrics::TVolume& v) { return v.name == success.first; }))
      m.volumes.push_back({success.first, 0, success.second});
  // An empty schedule is passed, and only disks actually seen are kept, as the last-seen gauge
  // needs a time.
  for (const TRotationDisk& d : history.Rotation(m.runEnd, {}))
    if (d.lastSeen) m.disks.push_back({d.id, d.freeBytes, *d.lastSeen});
  for (const THistoryVerification& v : history.LastVerifications())
    m.readBacks.push_back({v.disk, v.end, v.failures, v.failures - v.Outstanding()});
  m.newestImages = history.NewestImages();
  return m;
}

// Drops volumes and newest images whose name matches no job volume under SameText; disks and
// read-backs stay. An empty job list drops every volume.
void KeepVolumes(TMetrics& m, const std::vector<std::string>& jobVolumes) {
  auto gone = [&](const std::string& name) {
    return std::none_of(jobVolumes.begin(), jobVolumes.end(),
                        [&](const std::string& v) { return SameText(v, name); });
  };
  m.volumes.erase(std::remove_if(m.volumes.begin(), m.volumes.end(),
                                 [&](const TMetrics::TVolume& v) { return gone(v.name); }),
                  m.volumes.end());
  m.newestImages.erase(std::remove_if(m.newestImages.begin(), m.newestImages.end(),
                                      [&](const auto& image) { return gone(image.first); }),
                       m.newestImages.end());
}

std::string EscapeLabelValue(const std::string& value) {
  return Escaped(ValidUtf8(value), true);
}

// Optional families (image age limit, pre-check) appear only when set; the per-volume, per-disk
// and read-back families are written even without samples.
std::string MetricsText(const TMetrics& m) {
  TMetricsWriter w(m);
  w.Family("tavik_last_run_start_timestamp_seconds", "When the last backup run started (Unix time).");
  w.Sample("tavik_last_run_start_timestamp_seconds", Seconds(m.runStart));
  w.Family("tavik_last_run_end_timestamp_seconds", "When the last backup run ended (Unix time).");
  w.Sample("tavik_last_run_end_timestamp_seconds", Seconds(m.runEnd));
  w.Family("tavik_last_run_exit_status", "Exit status of the last backup run; 0 is success.");
  w.Sample("tavik_last_run_exit_status", std::to_string(m.exitStatus), "reason", m.reason);
  w.Family("tavik_run_in_progress", "1 while a backup run is going, else 0.");
  w.Sample("tavik_run_in_progress", m.running ? "1" : "0");
  w.Family("tavik_run_in_progress_start_timestamp_seconds",
           "When the backup run now going started (Unix time); 0 when none is.");
  w.Sample("tavik_run_in_progress_start_timestamp_seconds", m.running ? Seconds(*m.running) : "0");
  w.Family("tavik_disk_in",
           "1 for the backup disk the last run or pre-check found in; disk \"none\" when none was.");
  // "none" keeps the series present when no disk was found, instead of its vanishing.
  w.Sample("tavik_disk_in", "1", "disk", m.diskIn.empty() ? "none" : m.diskIn);
  if (m.maxImageAgeHours) {
    w.Family("tavik_max_image_age_seconds",
             "The job file's limit for the age of a volume's newest image (MaxImageAgeHours); 0 is off.");
    // Hours times 3600 in 64 bits, so a large limit cannot overflow int.
    w.Sample("tavik_max_image_age_seconds", std::to_string(int64_t{*m.maxImageAgeHours} * 3600));
  }
  if (m.preCheck) {
    w.Family("tavik_precheck_exit_status",
             "Exit status of the last disk pre-check (-P); 3 is the wrong disk, 0 the right one or none.");
    w.Sample("tavik_precheck_exit_status", std::to_string(m.preCheck->exitStatus), "reason",
             m.preCheck->reason);
    w.Family("tavik_precheck_timestamp_seconds", "When the last disk pre-check (-P) ran (Unix time).");
    w.Sample("tavik_precheck_timestamp_seconds", Seconds(m.preCheck->at));
  }
  w.Family("tavik_last_success_timestamp_seconds",
           "When the last backup run with exit status 0 ended (Unix time); 0 when none has.");
  w.Sample("tavik_last_success_timestamp_seconds", m.lastSuccess ? Seconds(*m.lastSuccess) : "0");
  w.Family("tavik_last_run_error_lines", "Error lines the last backup run wrote.");
  w.Sample("tavik_last_run_error_lines", std::to_string(m.errorLines));
  w.Family("tavik_volume_bytes_copied", "Bytes the last backup run copied for the volume.");
  for (const TMetrics::TVolume& v : m.volumes)
    w.Sample("tavik_volume_bytes_copied", std::to_string(v.bytesCopied), "volume", v.name);
  w.Family("tavik_volume_last_success_timestamp_seconds",
           "When the volume was last copied without an error (Unix time).");
  for (const TMetrics::TVolume& v : m.volumes)
    if (v.lastSuccess)
      w.Sample("tavik_volume_last_success_timestamp_seconds", Seconds(*v.lastSuccess), "volume", v.name);
  w.Family("tavik_disk_free_bytes", "Free bytes on the backup disk when it was last in.");
  for (const TMetrics::TDisk& d : m.disks)
    if (d.freeBytes) w.Sample("tavik_disk_free_bytes", std::to_string(*d.freeBytes), "disk", d.id);
  w.Family("tavik_disk_last_seen_timestamp_seconds", "When the backup disk was last in (Unix time).");
  for (const TMetrics::TDisk& d : m.disks)
    w.Sample("tavik_disk_last_seen_timestamp_seconds", Seconds(d.lastSeen), "disk", d.id);
  w.Family("tavik_volume_newest_image_timestamp_seconds",
           "When the newest image of the volume's chain in its source was written (Unix time), as the "
           "last run that read the source found it.");
  for (const auto& [volume, when] : m.newestImages)
    w.Sample("tavik_volume_newest_image_timestamp_seconds", Seconds(when), "volume", volume);
  w.Family("tavik_verify_last_timestamp_seconds", "When the backup disk was last read back (Unix time).");
  for (const TMetrics::TReadBack& r : m.readBacks)
    w.Sample("tavik_verify_last_timestamp_seconds", Seconds(r.at), "disk", r.disk);
  w.Family("tavik_verify_failed_files", "Files the last read-back of the backup disk found FAILED.");
  for (const TMetrics::TReadBack& r : m.readBacks)
    w.Sample("tavik_verify_failed_files", std::to_string(r.failed), "disk", r.disk);
  w.Family("tavik_verify_repaired_files",
           "Of the failed files of the disk's last read-back, those repaired from their source then or "
           "copied again by a run since.");
  for (const TMetrics::TReadBack& r : m.readBacks)
    w.Sample("tavik_verify_repaired_files", std::to_string(r.repaired), "disk", r.disk);
  return w.Text();
}

// Keeps a window of the last count lines while reading. Binary mode leaves a CR at each line's end
// in place. A file that cannot be opened, or count 0, gives "". Every kept line, the last too,
// ends in a line feed.
std::string LastLines(const std::string& path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    if (lines.size() > count) lines.pop_front();
  }
  std::string r;
  for (const std::string& l : lines) r += l + "\n";
  return r;
}

std::string PingAddress(const std::string& baseUrl, const std::string& what) {
  std::string base = baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + what;
}

namespace {

// "<name>/<value>" as one label of a grouping key: the Pushgateway's own escape for a value of
// other characters, or an empty one ("="), is base64.
std::string KeySegment(const std::string& name, const std::string& value) {
  // A value is sent plain only when every byte is a letter, digit, '-', '.' or '_' in the C
  // locale; any other byte, or an empty value, switches to base64. Example: "main-1" gives
  // "site/main-1".
  std::string plain;
  for (unsigned char c : value)
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') plain += static_cast<char>(c);
  if (value.empty()) return name + "@base64/=";
  if (plain != value) return name + "@base64/" + Base64Url(value);
  return name + "/" + value;
}

}  // namespace

std::string PushAddress(const std::string& baseUrl, const std::string& site, const std::string& host) {
  // The key is job "tavik" plus site and host: "base/metrics/job/tavik/site/<s>/host/<h>".
  return PingAddress(baseUrl,
                     "metrics/job/tavik/" + KeySegment("site", site) + "/" + KeySegment("host", host));
}

std::string PushMetrics(const std::string& baseUrl, const std::string& site, const std::string& host,
                        const std::string& text, int32_t timeoutMs) {
  // A PUT replaces every metric of that grouping key at the Pushgateway, so a volume dropped by
  // KeepVolumes also disappears there.
  return Request(PushAddress(baseUrl, site, host), &text, timeoutMs, "PUT");
}

std::string PingStart(const std::string& url, int32_t timeoutMs) {
  return Request(PingAddress(url, "start"), nullptr, timeoutMs);
}

std::string PingEnd(const std::string& url, int exitStatus, const std::string& body, int32_t timeoutMs) {
  // The exit status is the last path segment, and the body goes with it.
  return Request(PingAddress(url, std::to_string(exitStatus)), &body, timeoutMs);
}

}  // namespace tavik
