/*
 * Implements --set and the settings listing over one table of keys, where each row names a key,
 * the kind of value it takes and a pointer to the TNotifier member it fills. --set first checks
 * every KEY=VALUE against its kind, then reads each "-" value that stands for standard input. Only
 * then does it take the settings lock, load the stored settings, apply the changes, check their
 * combination and save. A refusal at any of these steps returns before SaveSettings, so the file
 * keeps its old contents. The listing loads the same settings and prints each key in table order,
 * with the password starred and URL secrets masked.
 */
#include "commands/uSettingsCommands.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>

#include "QorvLib/uQorvFiles.h"
#include "history/uMonitoring.h"
#include "notify/uNotifier.h"
#include "notify/uNotifierSend.h"
#include "platform/uConsole.h"
#include "platform/uFiles.h"
#include "platform/uIniFile.h"
#include "platform/uTls.h"
#include "run/uHistoryRecorder.h"

namespace tavik {

namespace {

// What a value of a key must be, checked before anything is written.
enum class TKind {
  Host,
  Port,
  Security,
  Flag,
  Text,
  Address,
  Logon,
  Secret,
  CAFile,
  Fingerprint,
  DiskId,
  Recipients,
  PingUrl,
  MetricsFile
};

// Each row of SettingKeys sets exactly one of text, flag and number; Assign and ValueText pick the
// member by which pointer is not null.
struct TSettingKey {
  const char* key;
  TKind kind;
  std::string TNotifier::*text = nullptr;
  bool TNotifier::*flag = nullptr;
  int32_t TNotifier::*number = nullptr;
};

// Every stored setting, in the order the settings file holds them.
const TSettingKey SettingKeys[] = {
    {"SMTPServer", TKind::Host, &TNotifier::SMTPServer},
    {"SMTPPort", TKind::Port, nullptr, nullptr, &TNotifier::SMTPPort},
    {"SMTPFrom", TKind::Address, &TNotifier::SMTPFrom},
    {"SiteDescription", TKind::Text, &TNotifier::SiteDescription},
    {"SiteID", TKind::Text, &TNotifier::SiteID},
    {"SMTPRequiresLogon", TKind::Flag, nullptr, &TNotifier::SMTPRequiresLogon},
    {"SMTPLogon", TKind::Logon, &TNotifier::SMTPLogon},
    {"SMTPPwd", TKind::Secret, &TNotifier::SMTPPwd},
    {"SMTPSecurity", TKind::Security, nullptr, nullptr, &TNotifier::SMTPSecurity},
    {"SMTPCAFile", TKind::CAFile, &TNotifier::SMTPCAFile},
    {"SMTPFingerprint", TKind::Fingerprint, &TNotifier::SMTPFingerprint},
    {"CreateDestFolder", TKind::Flag, nullptr, &TNotifier::CreateDestFolder},
    {"IDDisk", TKind::Flag, nullptr, &TNotifier::IDDisk},
    {"IDDiskMon", TKind::Flag, nullptr, &TNotifier::IDDiskMon},
    {"IDDiskTue", TKind::Flag, nullptr, &TNotifier::IDDiskTue},
    {"IDDiskWed", TKind::Flag, nullptr, &TNotifier::IDDiskWed},
    {"IDDiskThur", TKind::Flag, nullptr, &TNotifier::IDDiskThur},
    {"IDDiskFri", TKind::Flag, nullptr, &TNotifier::IDDiskFri},
    {"IDDiskSat", TKind::Flag, nullptr, &TNotifier::IDDiskSat},
    {"IDDiskSun", TKind::Flag, nullptr, &TNotifier::IDDiskSun},
    {"MondayID", TKind::DiskId, &TNotifier::MondayID},
    {"TuesdayID", TKind::DiskId, &TNotifier::TuesdayID},
    {"WednesdayID", TKind::DiskId, &TNotifier::WednesdayID},
    {"ThursdayID", TKind::DiskId, &TNotifier::ThursdayID},
    {"FridayID", TKind::DiskId, &TNotifier::FridayID},
    {"SaturdayID", TKind::DiskId, &TNotifier::SaturdayID},
    {"SundayID", TKind::DiskId, &TNotifier::SundayID},
    {"ErrorEmails", TKind::Recipients, &TNotifier::ErrorEmails},
    {"DiskChangeEmails", TKind::Recipients, &TNotifier::DiskChangeEmails},
    {"LogEmails", TKind::Recipients, &TNotifier::LogEmails},
    {"BackupCompleteEmails", TKind::Recipients, &TNotifier::BackupCompleteEmails},
    {"MetricsFile", TKind::MetricsFile, &TNotifier::MetricsFile},
    {"PingURL", TKind::PingUrl, &TNotifier::PingURL},
    {"VerifyPingURL", TKind::PingUrl, &TNotifier::VerifyPingURL},
    {"PushgatewayURL", TKind::PingUrl, &TNotifier::PushgatewayURL},
};

// The first row whose key matches through SameText wins; nullptr means an unknown key.
const TSettingKey* FindKey(const std::string& key) {
  for (const TSettingKey& k : SettingKeys)
    if (SameText(k.key, key)) return &k;
  return nullptr;
}

// Only ASCII digits count, with no sign, blank or hex. At most nine digits keep n below 10^9,
// inside int32_t, before the range check: "0080" gives 80, while "65536" parses and then fails a
// high bound of 65535.
std::optional<int32_t> DecimalIn(const std::string& value, int32_t low, int32_t high) {
  if (value.empty() || value.size() > 9) return std::nullopt;
  int32_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

// Why value cannot be stored under key, or "" when it can.
std::string ValueFault(const TSettingKey& k, const std::string& value) {
  const std::string name = k.key;
  // Every kind first passes the general stored-text checks, so a control character or an overlong
  // value is refused whatever the key.
  if (std::string fault = StoredTextFault(value, name + ": the value"); !fault.empty()) return fault;
  switch (k.kind) {
    case TKind::Host:
      if (value.find(' ') != std::string::npos) return name + ": a host name holds no blank";
      return {};
    case TKind::Port:
      // Leading zeros pass, so "08080" is stored as written and later read as 8080; "0" fails the
      // low bound of 1.
      return DecimalIn(value, 1, 65535) ? ""
                                        : name + ": " + Quoted(value) + " is no port number (1 to 65535)";
    case TKind::Security:
      // Exactly as the file holds it: "01" or "+1" is no value the dialog would store.
      return value == "0" || value == "1" || value == "2"
                 ? ""
                 : name + ": " + Quoted(value) + " must be 0 (none), 1 (STARTTLS) or 2 (SSL/TLS)";
    case TKind::Flag:
      return value == "0" || value == "1" ? "" : name + ": " + Quoted(value) + " must be 0 or 1";
    case TKind::DiskId:
      // A value of blanks only, such as "  ", trims to empty and is refused; blanks inside an ID
      // pass.
      return Trim(value).empty() ? name + ": a disk ID cannot be empty" : "";
    case TKind::Fingerprint:
      // An empty value clears the fingerprint; any other value must be accepted by
      // NormalizedFingerprint.
      return value.empty() || !NormalizedFingerprint(value).empty()
                 ? ""
                 : name + ": " + Quoted(value) + " is no SHA-256 fingerprint (64 hex digits, colons allowed)";
    case TKind::PingUrl:
      // "-" is checked later, when SetSettingsCommand reads the URL from standard input.
      if (value == "-") return {};
      if (!ValidPingUrl(value))
        return name + ": " + Quoted(MaskUrlSecrets(value)) + " is no http:// or https:// URL";
      // Whatever stands on a command line is there for every account to read while it runs.
      if (MaskUrlSecrets(value) != value)
        return name + ": a URL holding a password is never taken from the command line: give " + name +
               "=- and the URL on standard input";
      return {};
    case TKind::MetricsFile:
      // The run would skip it; saying so now spares a night without metrics.
      return value.empty() ? "" : MetricsFileProblem(value, ProgramFiles());
    case TKind::CAFile: {
      TFileInfo info;
      // An empty path clears the CA file; a given path must exist now as a regular file, so a
      // folder or a missing file is refused.
      if (value.empty()) return {};
      if (!PathInfo(value, info) || info.kind != TFileKind::Regular)
        return name + ": " + Quoted(value) + " is no regular file";
      return {};
    }
    case TKind::Address:
    case TKind::Recipients: {
      if (value.empty()) return {};
      std::vector<std::string> rejected;
      const std::vector<TRecipient> found = Recipients(value, &rejected);
      if (found.empty()) return name + ": " + Quoted(value) + " holds no mail address";
      if (!rejected.empty()) return name + ": " + Quoted(rejected.front()) + " is not a mail address";
      // Words after a bracketed address would be nobody's: the mail must reach them or say so.
      for (const std::string& entry : RecipientEntries(value)) {
        const size_t close = entry.rfind('>');
        if (entry.find('<') != std::string::npos && close != std::string::npos &&
            !Trim(entry.substr(close + 1)).empty())
          return name + ": " + Quoted(Trim(entry.substr(close + 1))) +
                 " is not a mail address (separate entries by commas)";
      }
      if (k.kind == TKind::Address && found.size() > 1) return name + ": one sender address only";
      return {};
    }
    case TKind::Secret:
      // "-" is the only value a password key accepts here; the real password arrives on standard
      // input.
      return value == "-" ? ""
                          : name + " is never taken from the command line: give " + name +
                                "=- and the password on standard input";
    case TKind::Text:
    case TKind::Logon:
      return {};
  }
  return {};
}

// Relies on ValueFault having passed the value first. A number key then holds a port (1 to 65535)
// or a security level (0 to 2), so DecimalIn over 0 to 65535 always has a value to dereference. A
// flag is true only for "1".
void Assign(TNotifier& n, const TSettingKey& k, const std::string& value) {
  if (k.text)
    n.*k.text = value;
  else if (k.flag)
    n.*k.flag = value == "1";
  else
    n.*k.number = *DecimalIn(value, 0, 65535);
}

std::string ValueText(const TNotifier& n, const TSettingKey& k) {
  // A stored password prints as eight stars and an empty one as nothing, so the listing shows
  // whether one is set without showing it; every other text goes through MaskUrlSecrets.
  if (k.text) return k.kind == TKind::Secret && !(n.*k.text).empty() ? "********" : MaskUrlSecrets(n.*k.text);
  if (k.flag) return n.*k.flag ? "1" : "0";
  return std::to_string(n.*k.number);
}

// Keys whose value "-" stands for a line of standard input, and what is asked for there.
const char* StdinPrompt(TKind kind) {
  // For every other kind this is nullptr, so a "-" given to such a key is stored as written.
  return kind == TKind::Secret ? "Password: " : kind == TKind::PingUrl ? "URL: " : nullptr;
}

// One line from standard input, without its line end; not echoed when typed at a terminal.
std::optional<std::string> ReadSecret(TCommandStreams io, const char* prompt) {
  // TNoEcho is set up only when the stream is std::cin. Active tells whether it took hold, as at a
  // terminal, and only then is the prompt shown on err.
  std::optional<TNoEcho> quiet;
  if (&io.in == &std::cin) quiet.emplace();
  const bool terminal = quiet && quiet->Active();
  if (terminal) io.err << prompt << std::flush;
  std::string line;
  const bool got = static_cast<bool>(std::getline(io.in, line));
  if (terminal) {
    // Echo is restored before the newline, which stands in for the Enter the terminal did not
    // show.
    quiet.reset();
    io.err << "\n";
  }
  // End of input with nothing read gives nullopt; a last line without a line end is still
  // returned.
  if (!got && line.empty()) return std::nullopt;
  // A line ended by CR LF leaves a '\r' after getline, which is dropped here.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Settings that ask for TLS while the connection stays plain would go out in plain or not at all.
std::string CombinationFault(const TNotifier& n) {
  // Checked on the merged settings, so stored values count too: --set SMTPSecurity=0 is refused
  // while a fingerprint is stored.
  if (n.SMTPSecurity == 0 && (!n.SMTPCAFile.empty() || !n.SMTPFingerprint.empty()))
    return "SMTPCAFile and SMTPFingerprint need SMTPSecurity=1 or 2";
  if (!n.SMTPRequiresLogon && (!n.SMTPLogon.empty() || !n.SMTPPwd.empty()))
    return "SMTPLogon and SMTPPwd are kept only with SMTPRequiresLogon=1";
  return {};
}

}  // namespace

std::vector<std::string> SettingKeyNames() {
  std::vector<std::string> names;
  for (const TSettingKey& k : SettingKeys) names.emplace_back(k.key);
  return names;
}

int SetSettingsCommand(const std::vector<std::string>& assignments, TCommandStreams io) {
  if (assignments.empty()) return Refuse(io, "--set needs KEY=VALUE");
  std::vector<std::pair<const TSettingKey*, std::string>> changes;
  for (const std::string& a : assignments) {
    const size_t eq = a.find('=');
    // FindKey runs only when an '=' was found; the two checks below then report which of the two
    // things went wrong.
    const TSettingKey* k = eq == std::string::npos ? nullptr : FindKey(a.substr(0, eq));
    if (eq == std::string::npos) return Refuse(io, Quoted(a) + " is no KEY=VALUE");
    if (!k) return Refuse(io, "unknown setting " + Quoted(a.substr(0, eq)));
    // Everything after the first '=' is the value, so "SiteID=a=b" stores "a=b" and "SiteID="
    // stores an empty value.
    const std::string value = a.substr(eq + 1);
    // Every assignment is checked before standard input is read or the lock is taken, so one bad
    // pair refuses the whole line.
    if (const std::string fault = ValueFault(*k, value); !fault.empty()) return Refuse(io, fault);
    changes.emplace_back(k, value);
  }
  // Standard input is read before the settings are locked: a password typed slowly holds up no save.
  for (auto& [k, value] : changes) {
    if (!StdinPrompt(k->kind) || value != "-") continue;
    const std::optional<std::string> line = ReadSecret(io, StdinPrompt(k->kind));
    const char* what = k->kind == TKind::Secret ? "password" : "URL";
    // An empty line is refused like no line at all.
    if (!line || line->empty())
      return Refuse(io, std::string(k->key) + ": no " + what + " on standard input");
    // The line typed gets the same general stored-text checks that ValueFault applied to the "-".
    if (std::string fault = StoredTextFault(*line, std::string(k->key) + ": the " + what); !fault.empty())
      return Refuse(io, fault);
    if (k->kind == TKind::PingUrl && !ValidPingUrl(*line))
      return Refuse(
          io, std::string(k->key) + ": " + Quoted(MaskUrlSecrets(*line)) + " is no http:// or https:// URL");
    value = *line;
  }
  if (const std::string problem = SettingsFileProblem(); !problem.empty()) return Fail(io, problem);
  std::unique_ptr<TSettingsLock> lock;
  try {
    // A lock that cannot be taken surfaces as an exception; once held, it lasts until return, so
    // the load, the merge and the save all happen under it.
    lock = std::make_unique<TSettingsLock>();
  } catch (const std::exception& e) {
    return Fail(io, e.what());
  }
  TNotifier n;
  // Loading after the lock keeps a save made meanwhile by another writer from being overwritten
  // with older values.
  LoadSettings(n);
  bool logonGiven = false;
  for (auto& [k, value] : changes) {
    // Records whether this command itself set SMTPLogon or SMTPPwd.
    logonGiven = logonGiven || k->kind == TKind::Secret || k->kind == TKind::Logon;
    Assign(n, *k, value);
  }
  // Switching the logon on keeps an account stored before; switching it off drops it, as the dialog does.
  if (!n.SMTPRequiresLogon && !logonGiven) {
    n.SMTPLogon.clear();
    n.SMTPPwd.clear();
  }
  // Refused after the merge but before SaveSettings, so the file is left as it was.
  if (const std::string fault = CombinationFault(n); !fault.empty()) return Refuse(io, fault);
  try {
    SaveSettings(n);
  } catch (const std::exception& e) {
    return Fail(io, e.what());
  }
  io.out << "Saved " << SettingsFilePath() << "\n";
  return ExitOk;
}

int PrintSettingsCommand(TCommandStreams io) {
  if (const std::string problem = SettingsFileProblem(); !problem.empty()) return Fail(io, problem);
  TNotifier n;
  LoadSettings(n);
  // A missing settings file is not a failure: the values LoadSettings leaves are listed as the
  // defaults.
  io.out << "# " << SettingsFilePath() << (FileExists(SettingsFilePath()) ? "" : " (not there: defaults)")
         << "\n";
  // Every key is printed, in table order, whether or not the file holds it.
  for (const TSettingKey& k : SettingKeys) io.out << k.key << "=" << ValueText(n, k) << "\n";
  return ExitOk;
}

}  // namespace tavik
