/*
 * Builds and sends the mails that follow a backup run, and the warning a pre-run disk check sends.
 * SendReport chooses among the notifier's recipient lists: disk change, then either errors or
 * completion, then log. Each mail goes through Send, which overwrites the notifier's SendTo,
 * Subject and Body, so one TNotifier serves every mail in turn. Bodies are HTML lines joined by
 * break tags. PreCheckDisk loads its own settings and compares the disk's identity with the one
 * scheduled for today.
 */
#include "run/uReport.h"

#include <cstring>
#include <exception>

#include "QorvLib/uQorvFiles.h"
#include "QorvLib/uQorvLogger.h"
#include "core/uDiskIdentity.h"
#include "core/uJobSettings.h"
#include "core/uVersion.h"
#include "notify/uNotifier.h"
#include "notify/uNotifierSend.h"
#include "platform/uErrors.h"
#include "platform/uSystem.h"

namespace tavik {

namespace {

const char* const BreakTag = "<br />";

bool HasRecipients(const std::string& list) {
  // A list counts as having recipients only when RecipientEntries finds at least one entry in it,
  // so a blank list builds no mail.
  return !RecipientEntries(list).empty();
}

// One HTML line per line break: a body joined into one line grows past the 998 octets a server
// takes with a dozen error lines, and the break renders the same.
std::string BrokenAfterTags(const std::string& body) {
  std::string r;
  size_t pos = 0;
  // Each found tag is kept with the text before it, then CRLF follows, and the search resumes past
  // the tag: "a<br />b" gives "a<br />\r\n" and then "b".
  for (size_t at; (at = body.find(BreakTag, pos)) != std::string::npos; pos = at + std::strlen(BreakTag))
    r += body.substr(pos, at + std::strlen(BreakTag) - pos) + "\r\n";
  return r + body.substr(pos);
}

using TNotSent = std::function<void(const std::string&)>;

// The mail goes out with whatever reason the notifier found for a failure in front of the
// client's own error: "not connected" alone would hide that the server was never reached.
void Send(TNotifier& n, const std::string& list, const std::string& subjectSuffix, const std::string& body,
          const std::string& attachment, const TNotSent& notSent) {
  n.SendTo = list;
  n.Subject = ReportSubject(n, subjectSuffix);
  n.Body = BrokenAfterTags(body);
  std::vector<std::string> rejected;
  // Words that are not addresses are each reported, even when other words in the list are valid.
  // The mail is skipped only when no valid address remains.
  const bool anyone = !Recipients(list, &rejected).empty();
  if (notSent)
    for (const std::string& word : rejected)
      notSent("Mail \"" + n.Subject + "\" not sent to \"" + word + "\": not a mail address");
  if (!anyone) return;
  try {
    // A send that returns false is reported only through notSent. Without a callback it passes
    // silently here.
    if (!n.SendMail(attachment) && notSent) notSent("Mail \"" + n.Subject + "\" not sent: " + n.LastError);
  } catch (const std::exception& e) {
    // When the notifier recorded no error, the exception is rethrown unchanged. Otherwise its text
    // is appended after LastError.
    if (n.LastError.empty()) throw;
    throw EQorvError(n.LastError + ": " + e.what());
  }
}

std::string ChangeDiskText(const std::string& opening, const std::string& disk) {
  // With no disk label, only the opening sentence is sent.
  return disk.empty()
             ? opening
             : opening + BreakTag + "Disk to insert should be labelled: " + HtmlText(disk) + BreakTag;
}

}  // namespace

std::string ReportSubject(const TNotifier& n, const std::string& suffix) {
  // The suffix must close the bracket: SiteID "S1", description "Office" and suffix "] Backup Log"
  // give "[S1:Office] Backup Log".
  return "[" + n.SiteID + ":" + n.SiteDescription + suffix;
}

std::string MailFooter() {
  return std::string(BreakTag) + "Sent by TavikBackupCopy " + std::string(ProgramVersion) + " on " +
         HtmlText(HostComputerName()) + ".";
}

std::string RunLogFilePath(const TQorvLogger& logger) {
  return logger.LogPath() + logger.LogFileName();
}

void SendReport(TNotifier& notifier, std::vector<std::string> errorLines, const TRunValues& values,
                const std::string& logFilePath, const TNotSent& notSent, const TReportHistory& history) {
  // The history tables appear only when either part has content, set off by two breaks.
  const std::string tables =
      history.volumesHtml.empty() && history.rotationHtml.empty()
          ? ""
          : std::string(BreakTag) + BreakTag + history.volumesHtml + history.rotationHtml;
  const std::string overdue =
      history.overdueLine.empty() ? "" : std::string(BreakTag) + HtmlText(history.overdueLine) + BreakTag;
  // The disk-change mail does not depend on the error and completion mails that follow.
  if (values.diskMismatch && HasRecipients(notifier.DiskChangeEmails)) {
    Send(notifier, notifier.DiskChangeEmails, "] Disk Change Error",
         std::string("Incorrect backup disk found in drive.<br /><br /> ID = ") + HtmlText(values.foundId) +
             ", Should be: " + HtmlText(values.expectedId) + BreakTag +
             "Next disk = " + HtmlText(values.nextDisk) + overdue + MailFooter(),
         "", notSent);
  }

  // With errors but no error recipients, the completion mail goes instead and states the count.
  // For example, one line gives "The run wrote 1 error line." and the subject gains " (with
  // errors)".
  if (!errorLines.empty() && HasRecipients(notifier.ErrorEmails)) {
    std::string errors;
    for (const std::string& line : errorLines) errors += HtmlText(line) + BreakTag;
    // A refused run has no log of its own to attach: its mail says what did not happen and why.
    const std::string opening = values.refused ? "No backup was made: the run could not start.<br /><br />"
                                               : "Please see attached log file<br /><br />";
    // The log is attached only when its file exists. Otherwise an empty attachment path is passed.
    Send(notifier, notifier.ErrorEmails, "] Backup Errors", opening + errors + overdue + MailFooter(),
         FileExists(logFilePath) ? logFilePath : "", notSent);
  } else if (HasRecipients(notifier.BackupCompleteEmails)) {
    // The office still needs the next disk, but a run with errors must never read as a clean one.
    const size_t errors = errorLines.size();
    const std::string errorCount = errors == 0
                                       ? ""
                                       : "The run wrote " + std::to_string(errors) +
                                             (errors == 1 ? " error line." : " error lines.") + BreakTag;
    Send(notifier, notifier.BackupCompleteEmails,
         std::string("] Backup Completed. Time to change disk.") + (errors == 0 ? "" : " (with errors)"),
         errorCount +
             ChangeDiskText("Your backup has completed. Please take the time now to change the disk",
                            values.nextDisk) +
             tables,
         "", notSent);
  }

  // The log mail is sent whatever the earlier mails did, but needs the log file to exist.
  if (HasRecipients(notifier.LogEmails) && FileExists(logFilePath)) {
    std::string breaks;
    for (int i = 0; i < 6; ++i) breaks += BreakTag;
    Send(notifier, notifier.LogEmails, "] Backup Log",
         "Please see attached backup log." + breaks + tables + MailFooter(), logFilePath, notSent);
  }
}

// Returns true when the run may go ahead, including after a warning was sent. Returns false with
// *failure set when settings, the job file or the mail fail.
bool PreCheckDisk(const std::string& jobSettingsPath, std::string* failure, bool* wrongDisk) {
  try {
    // Without its job file the pre-check would look for the identity file in the working folder.
    if (!FileExists(jobSettingsPath)) {
      if (failure) *failure = JobSettingsNotFound(jobSettingsPath);
      return false;
    }
    const std::string idPath = TJobSettings(jobSettingsPath).IDPath();
    TNotifier n;
    if (const std::string problem = LoadSettings(n); !problem.empty()) {
      if (failure) *failure = problem;
      return false;
    }
    const std::string found = ReadDiskID(IdentityFilePath(idPath));
    const int today = WeekdayIndex(Now());
    const std::string expected = ScheduledID(n, today);
    // An unreadable or absent identity, a day without the check flag, or a match under SameText
    // all pass.
    if (found.empty() || !CheckFlag(n, today) || SameText(found, expected)) return true;
    if (wrongDisk) *wrongDisk = true;
    // A wrong disk with nobody to tell is still reported through *wrongDisk, and the check passes.
    if (!HasRecipients(n.BackupCompleteEmails)) return true;
    Send(n, n.BackupCompleteEmails, "] Warning incorrect disk found. Please insert " + expected + ".",
         ChangeDiskText(
             "Backup precheck has detected you currently have the wrong disk plugged in. Please take "
             "the time now to change disks",
             expected),
         "", {});
    // Send had no notSent callback here, so a failed send shows only in LastError.
    if (n.LastError.empty()) return true;
    if (failure) *failure = n.LastError;
    return false;
  } catch (const std::exception& e) {
    if (failure) *failure = e.what();
    return false;
  }
}

}  // namespace tavik
