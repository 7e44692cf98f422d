/*
 * Turns what THistory reads back into text for people: space-aligned columns for a terminal or a
 * plain-text mail, and a bordered HTML table for the window and HTML mail. Each builder (rotation,
 * volumes, runs) fills one TTable of strings, and TTable's Text and Html render the same cells, so
 * a column added to a builder shows in both forms. An absent value is written as "-" (or "never",
 * "--:--:--"), so every row keeps the header's column count. HistoryPageHtml opens the history
 * read-only and turns any failure into a paragraph of the page instead of throwing.
 */
#include "history/uHistoryTables.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "QorvLib/uQorvFiles.h"
#include "core/uExitStatus.h"
#include "core/uRunValues.h"
#include "notify/uNotifier.h"
#include "notify/uNotifierSend.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"

namespace tavik {

namespace {

const char* const StampPattern = "dd/mm/yyyy HH:MM";

// A table of text cells, shown aligned in a terminal or a plain-text mail and as an HTML table.
struct TTable {
  // Every builder gives each row exactly as many cells as the header, which the width arithmetic
  // in Text relies on.
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  std::string Text() const {
    // Widths are measured over the header and all rows before any line is built, so each column is
    // as wide as its widest cell.
    std::vector<size_t> width(header.size(), 0);
    auto measure = [&](const std::vector<std::string>& r) {
      for (size_t i = 0; i < r.size() && i < width.size(); ++i) width[i] = std::max(width[i], r[i].size());
    };
    measure(header);
    for (const auto& r : rows) measure(r);
    auto line = [&](const std::vector<std::string>& r) {
      std::string l = " ";
      // A line starts with one space and each cell adds one more, so the first column is indented
      // two spaces. The padding never underflows, since width[i] is at least every cell's size.
      // Example: widths 4 and 4, row {"A1", ""} gives "  A1" + two blanks + five blanks, trimmed
      // below to "  A1".
      for (size_t i = 0; i < r.size(); ++i) l += " " + r[i] + std::string(width[i] - r[i].size(), ' ');
      while (!l.empty() && l.back() == ' ') l.pop_back();
      return l + "\n";
    };
    std::string t = line(header);
    for (const auto& r : rows) t += line(r);
    return t;
  }

  std::string Html() const {
    // Lines end in CR LF, as the mail text does; each header and cell goes through HtmlText.
    std::string t = "<table border=\"1\" cellpadding=\"3\" cellspacing=\"0\">\r\n<tr>";
    for (const std::string& h : header) t += "<th>" + HtmlText(h) + "</th>";
    t += "</tr>\r\n";
    for (const auto& r : rows) {
      t += "<tr>";
      for (const std::string& c : r) t += "<td>" + HtmlText(c) + "</td>";
      t += "</tr>\r\n";
    }
    return t + "</table>\r\n";
  }
};

// Joins the notes with ", " in a fixed order: overdue, filling, then the last read-back. Example:
// overdue and verified with 2 failures, 1 outstanding gives "OVERDUE, verified <stamp>: 2 FAILED,
// 1 NOT repaired"; none of the three gives "".
std::string Marks(const TRotationDisk& d) {
  std::string m;
  if (d.overdue) m = "OVERDUE";
  if (d.filling) m += std::string(m.empty() ? "" : ", ") + "FILLING";
  if (d.lastVerified)
    m += std::string(m.empty() ? "" : ", ") + "verified " + Stamp(*d.lastVerified) +
         (d.verifyFailures == 0 ? " OK"
                                : ": " + std::to_string(d.verifyFailures) + " FAILED" +
                                      (d.verifyOutstanding == 0
                                           ? ", all repaired since"
                                           : ", " + std::to_string(d.verifyOutstanding) + " NOT repaired"));
  return m;
}

// One row per disk in the order given. "Holds" lists each volume as "name: chain up to
// incremental", with "-" for a volume without a chain. "Days since" is shown only with a last
// sighting, since daysSince stays -1 otherwise.
TTable RotationTable(const std::vector<TRotationDisk>& disks) {
  TTable t{{"Disk", "Last in", "Days since", "Free then", "Holds", "Note"}, {}};
  for (const TRotationDisk& d : disks) {
    std::string holds;
    for (const THistoryVolume& v : d.volumes) {
      if (!holds.empty()) holds += "; ";
      holds += v.volume + ": " + (v.chain.empty() ? "-" : v.chain);
      if (!v.newestIncremental.empty()) holds += " up to " + v.newestIncremental;
    }
    t.rows.push_back({d.id, d.lastSeen ? Stamp(*d.lastSeen) : "never",
                      d.lastSeen ? std::to_string(d.daysSince) : "-",
                      d.freeBytes ? BytesText(*d.freeBytes) : "-", holds.empty() ? "-" : holds, Marks(d)});
  }
  return t;
}

std::string Duration(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  return buf;
}

// How old the source's newest image was when the volume ran: hours up to two days, then days, as
// the staleness limit is set in hours and a stopped imaging is counted in days.
std::string AgeText(TDateTime::duration age) {
  // A negative age shows as 0 h. Example: 47 h gives "47 h"; 50 h gives "2 d", as the division by
  // 24 truncates.
  const int64_t hours = std::max<int64_t>(std::chrono::duration_cast<std::chrono::hours>(age).count(), 0);
  return hours < 48 ? std::to_string(hours) + " h" : std::to_string(hours / 24) + " d";
}

TTable VolumesTable(const std::vector<THistoryVolume>& volumes) {
  TTable t{{"Volume", "Chain", "Newest incremental", "Image age", "Files", "Bytes", "Time", "Rate", "Result"},
           {}};
  for (const THistoryVolume& v : volumes) {
    // The rate is shown only for a positive time, which avoids dividing by zero, and is truncated
    // to whole bytes per second.
    const std::string rate =
        v.seconds > 0 ? BytesText(static_cast<int64_t>(static_cast<double>(v.bytesCopied) / v.seconds)) + "/s"
                      : "-";
    t.rows.push_back({v.volume, v.chain.empty() ? "-" : v.chain,
                      v.newestIncremental.empty() ? "-" : v.newestIncremental,
                      v.newestImage ? AgeText(v.ended - *v.newestImage) : "-", std::to_string(v.filesCopied),
                      BytesText(v.bytesCopied), Duration(v.seconds), rate, v.result});
  }
  return t;
}

TTable RunsTable(const std::vector<THistoryRun>& runs) {
  TTable t{{"Start", "Elapsed", "Result", "Error lines", "Disk", "Free after"}, {}};
  for (const THistoryRun& r : runs)
    t.rows.push_back({Stamp(r.start), r.end ? ElapsedText(r.start, *r.end) : "--:--:--", RunResultText(r),
                      std::to_string(r.errorLines), r.diskFound.empty() ? "-" : r.diskFound,
                      r.diskFree ? BytesText(*r.diskFree) : "-"});
  return t;
}

}  // namespace

std::string Stamp(TDateTime t) {
  return FormatDateTime(StampPattern, t);
}

bool HistoryExists(const std::string& path) {
  TFileInfo info;
  // True when the path can be stat'ed, and also when stat fails for any reason other than a
  // missing file, so the open that follows reports that failure instead of "no run recorded".
  return PathInfo(path, info) || !MissingFileCode(LastFileError());
}

// Decimal units, a step per 1000, stopping at PB. Example: 1500000 gives "1.5 MB"; 999 stays an
// exact "999 B". Negative values scale the same way.
std::string BytesText(int64_t bytes) {
  static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  while ((v >= 1000 || v <= -1000) && u + 1 < std::size(units)) {
    v /= 1000;
    ++u;
  }
  char buf[32];
  if (u == 0)
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string RunResultText(const THistoryRun& run) {
  // A run without an end reads "did not end" whatever its stored status.
  if (!run.end) return "did not end";
  switch (run.exitStatus) {
    case ExitOk:
      return "OK";
    case ExitWrongDisk:
      return "wrong disk";
    default:
      return "errors";
  }
}

std::string RunLine(const THistoryRun& run) {
  std::string l = Stamp(run.start) + "  " + (run.end ? ElapsedText(run.start, *run.end) : "--:--:--") + "  ";
  const std::string result =
      RunResultText(run) + (run.end ? " (" + std::to_string(run.exitStatus) + ")" : "");
  // The result is padded to 14 characters so the error counts line up; a longer one gets a single
  // space. Example: "OK (0)" is 6 characters and gets 8 spaces.
  l += result + std::string(result.size() < 14 ? 14 - result.size() : 1, ' ');
  l += std::to_string(run.errorLines) + " error line" + (run.errorLines == 1 ? "" : "s");
  l += "  disk " + (run.diskFound.empty() ? std::string("-") : run.diskFound);
  if (run.diskFree) l += ", " + BytesText(*run.diskFree) + " free";
  return l;
}

std::string RotationText(const std::vector<TRotationDisk>& disks) {
  return RotationTable(disks).Text();
}
std::string RotationHtml(const std::vector<TRotationDisk>& disks) {
  return RotationTable(disks).Html();
}
std::string VolumesText(const std::vector<THistoryVolume>& volumes) {
  return VolumesTable(volumes).Text();
}
std::string VolumesHtml(const std::vector<THistoryVolume>& volumes) {
  return VolumesTable(volumes).Html();
}

std::string OverdueLine(const std::vector<TRotationDisk>& disks) {
  std::string names;
  for (const TRotationDisk& d : disks) {
    if (!d.overdue) continue;
    names += (names.empty() ? "" : ", ") + d.id +
             (d.lastSeen ? " (last in " + Stamp(*d.lastSeen) + ")" : " (never seen)");
  }
  return names.empty() ? "" : "Overdue disks: " + names;
}

std::vector<std::string> ScheduledDisksFromSettings() {
  TNotifier n;
  LoadSettings(n);
  // Without IDDisk set, no disk counts as scheduled, so Rotation marks none overdue for missing a
  // day.
  return n.IDDisk ? ScheduledDisks(n) : std::vector<std::string>();
}

std::string HistoryPageHtml(int n, const std::string& path) {
  // The existence check comes first because Read mode throws for a missing file; a database with
  // no runs gets the same paragraph.
  if (!HistoryExists(path)) return "<p>No run recorded yet (" + HtmlText(path) + ")</p>";
  try {
    THistory h(path, THistory::TMode::Read);
    const std::vector<THistoryRun> runs = h.LastRuns(n);
    if (runs.empty()) return "<p>No run recorded yet (" + HtmlText(path) + ")</p>";
    return "<p><b>Rotation</b></p>\r\n" + RotationHtml(h.Rotation(Now(), ScheduledDisksFromSettings())) +
           "<p><b>Last runs</b></p>\r\n" + RunsTable(runs).Html();
  } catch (const std::exception& e) {
    return "<p>" + HtmlText(e.what()) + "</p>";
  }
}

}  // namespace tavik
