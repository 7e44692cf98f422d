#include "notify/uNotifier.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "QorvLib/uQorvCrypt.h"
#include "QorvLib/uQorvFiles.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "platform/uIniFile.h"
#include "platform/uOwnership.h"

namespace tavik {

namespace {

bool Digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Four decimal numbers of 0 to 255, none written with a leading zero.
bool Ipv4Address(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    const size_t dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view n = s.substr(0, dot);
    if (!Digits(n) || n.size() > 3 || (n.size() > 1 && n[0] == '0') || std::stoi(std::string(n)) > 255)
      return false;
    s.remove_prefix(std::min(dot + 1, s.size()));
  }
  return true;
}

// Eight groups of up to four hex digits, with at most one "::" standing for one or more of them;
// the last two may be written as an IPv4 address.
bool Ipv6Address(std::string_view s) {
  int groups = 0;
  bool gap = false;
  if (s.substr(0, 2) == "::") {
    gap = true;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    const size_t colon = s.find(':');
    const std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (!Ipv4Address(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4 ||
        group.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
      return false;
    ++groups;
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    if (s.empty()) return false;  // a single colon at the end
    if (s[0] == ':') {
      if (gap) return false;
      gap = true;
      s.remove_prefix(1);
    }
  }
  return gap ? groups < 8 : groups == 8;
}

// A host name (or an IPv4 address) as an address may write it: letters, digits and the few
// marks a name may hold, escapes, and the bytes of a name in another script.
bool HostName(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("-._~%!$&'()*+,;=").find(c) == std::string_view::npos)
      return false;
  return !s.empty();
}

}  // namespace

bool ValidPingUrl(const std::string& url) {
  if (url.empty()) return true;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (url.size() <= scheme.size() || !SameText(url.substr(0, scheme.size()), std::string(scheme))) continue;
    for (const char c : url)
      if (static_cast<unsigned char>(c) <= ' ' || c == 127) return false;
    std::string_view authority = std::string_view(url).substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The account and its password, if given, stand before the last "@".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos || !Ipv6Address(authority.substr(1, close - 1))) return false;
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after[0] != ':') return false;
      hasPort = !after.empty();
      port = after.substr(hasPort ? 1 : 0);
    } else {
      const size_t colon = authority.find(':');
      if (!HostName(authority.substr(0, colon))) return false;
      hasPort = colon != std::string_view::npos;
      if (hasPort) port = authority.substr(colon + 1);
    }
    return !hasPort || (Digits(port) && port.size() <= 5 && std::stoi(std::string(port)) >= 1 &&
                        std::stoi(std::string(port)) <= 65535);
  }
  return false;
}

namespace {

const char* const EmailSection = "Email Settings";
const char* const SettingsSection = "Settings";
const char* const NotificationsSection = "Notifications";
const char* const MonitoringSection = "Monitoring";

constexpr uint16_t ServerKey = 414;
constexpr uint16_t LogonKey = 5439;
constexpr uint16_t PwdKey = 431;

// One weekday of the disk schedule: its switch and the disk identity expected that day.
struct TDay {
  const char* flagKey;
  bool TNotifier::*flag;
  bool flagDefault;
  const char* idKey;
  std::string TNotifier::*id;
  const char* idDefault;
};

// Monday first: the order both the load and the save walk the schedule in.
const TDay Days[] = {
    {"IDDiskMon", &TNotifier::IDDiskMon, true, "MondayID", &TNotifier::MondayID, "Disk1"},
    {"IDDiskTue", &TNotifier::IDDiskTue, true, "TuesdayID", &TNotifier::TuesdayID, "Disk2"},
    {"IDDiskWed", &TNotifier::IDDiskWed, true, "WednesdayID", &TNotifier::WednesdayID, "Disk3"},
    {"IDDiskThur", &TNotifier::IDDiskThur, true, "ThursdayID", &TNotifier::ThursdayID, "Disk1"},
    {"IDDiskFri", &TNotifier::IDDiskFri, true, "FridayID", &TNotifier::FridayID, "Disk2"},
    {"IDDiskSat", &TNotifier::IDDiskSat, false, "SaturdayID", &TNotifier::SaturdayID, "Disk3"},
    {"IDDiskSun", &TNotifier::IDDiskSun, false, "SundayID", &TNotifier::SundayID, "Disk1"},
};

struct TTextKey {
  const char* key;
  std::string TNotifier::*field;
};

const TTextKey SiteKeys[] = {
    {"SMTPFrom", &TNotifier::SMTPFrom},
    {"SiteDescription", &TNotifier::SiteDescription},
    {"SiteID", &TNotifier::SiteID},
};

const TTextKey RecipientKeys[] = {
    {"ErrorEmails", &TNotifier::ErrorEmails},
    {"DiskChangeEmails", &TNotifier::DiskChangeEmails},
    {"LogEmails", &TNotifier::LogEmails},
    {"BackupCompleteEmails", &TNotifier::BackupCompleteEmails},
};

// The whole text must be the number: trailing garbage makes it malformed, not a shorter number.
template <typename T>
bool ParseWhole(const char* b, const char* e, T& value, int base) {
  if (b == e) return false;
  auto [ptr, ec] = std::from_chars(b, e, value, base);
  return ec == std::errc() && ptr == e;
}

bool ParseInt32(const std::string& text, int32_t& value) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    b += 2;
  else if (!text.empty() && text[0] == '$')
    b += 1;
  if (b != text.data()) {
    // Hexadecimal spells the 32 bits themselves, so "0xFFFFFFFF" is -1 as it always was.
    uint64_t bits = 0;
    if (!ParseWhole(b, e, bits, 16) || bits > 0xFFFFFFFFu) return false;
    value = static_cast<int32_t>(static_cast<uint32_t>(bits));
    return true;
  }
  if (b != e && *b == '+') ++b;
  if (b != text.data() && b != e && *b == '-') return false;  // "+-5" is no number
  return ParseWhole(b, e, value, 10);
}

int32_t ProfileInt(const TProfile& p, const std::string& section, const std::string& key,
                   int32_t defaultValue) {
  int32_t value = 0;
  return ParseInt32(p.String(section, key, ""), value) ? value : defaultValue;
}

bool ProfileBool(const TProfile& p, const char* section, const char* key, bool defaultValue) {
  return ProfileInt(p, section, key, defaultValue ? 1 : 0) != 0;
}

// An empty or missing value leaves the field as it was.
void ReadScrambled(const TProfile& p, const char* key, uint16_t scrambleKey, std::string& field) {
  const std::string text = p.String(EmailSection, key, "");
  if (!text.empty()) field = UnscrambleText(text, scrambleKey);
}

class TSettingsWriter {
 public:
  explicit TSettingsWriter(std::string file) : file_(std::move(file)) {}
  void Text(const char* section, const char* key, const std::string& value) const {
    if (std::string why; !WriteProfileString(file_, section, key, value, &why))
      throw EInOutError("Unable to write to " + file_ + ": " + why);
  }
  void Flag(const char* section, const char* key, bool value) const { Text(section, key, value ? "1" : "0"); }
  // A key whose value is its default (empty here) is left out, unless the file already holds it.
  void Optional(const char* section, const char* key, const std::string& value,
                const char* defaultText) const {
    if (value.empty()) {
      const char* absent =
          "\x01"
          "absent";
      if (ReadProfileString(file_, section, key, absent) == absent) return;
      Text(section, key, defaultText);
      return;
    }
    Text(section, key, value);
  }

 private:
  std::string file_;
};

}  // namespace

std::string MailSettingsProblem(const TNotifier& n) {
  if (Trim(n.SMTPServer).empty()) return "No mail server is set (\"SMTPServer\")";
  if (n.SMTPSecurity < 0 || n.SMTPSecurity > 2)
    return "Connection security \"SMTPSecurity\" must be 0 (none), 1 (STARTTLS) or 2 (SSL/TLS)";
  if (n.SMTPSecurity == 0 && (!n.SMTPCAFile.empty() || !n.SMTPFingerprint.empty()))
    return std::string(n.SMTPCAFile.empty() ? "\"SMTPFingerprint\"" : "\"SMTPCAFile\"") +
           " is set but connection security \"SMTPSecurity\" is 0 (none): nothing is sent in plain";
  return {};
}

std::string SettingsFolderPath() {
  return IncludeTrailingSeparator(SpecialFolderPath(TSpecialFolder::CommonAppData)) + "Tavik" + PathDelim;
}

std::string SettingsFolder() {
  const std::string folder = SettingsFolderPath();
  ForceFolders(folder);  // a failure shows up as defaults on read and an error on the first write
  return folder;
}

std::string SettingsFilePath() {
  return SettingsFolderPath() + "TavikBackup.ini";
}

std::string SettingsFileName() {
  SettingsFolder();
  return SettingsFilePath();
}

namespace {
// Why the settings could have been changed by an account a run does not trust (Windows: the
// folder or the file not administrators' and SYSTEM's alone), "" when they could not. Such
// settings steer nothing: they read as if there were none, and the run says why.
std::string SettingsControlProblem() {
  const std::string file = SettingsFilePath();
  for (const std::string& path : {RemoveTrailingSeparator(SettingsFolderPath()), file})
    if (const std::string why = AllUsersDataControl(path); !why.empty())
      return "Cannot read " + file + ": " + why +
             "; only Administrators, SYSTEM and this account may change it";
  return {};
}
}  // namespace

// Reading creates nothing: a folder that is not there reads as defaults, and a check leaves no
// trace on the folders above it.
std::string SettingsFileProblem() {
  TNotifier n;
  return LoadSettings(n);
}

int32_t ReadProfileInt(const std::string& file, const std::string& section, const std::string& key,
                       int32_t defaultValue) {
  TProfile p;
  std::string why;
  p.Load(file, why);
  return ProfileInt(p, section, key, defaultValue);
}

std::string LoadSettings(TNotifier& n) {
  const std::string file = SettingsFilePath();
  // The folder may be the service account's while root reads it: read once, as a file anyone
  // there could have put in its place.
  // Settings another account could have changed steer nothing: every key reads as its default.
  const std::string foreign = SettingsControlProblem();
  TProfile p;
  std::string why;
  const bool read = foreign.empty() && p.Load(file, why);
  ReadScrambled(p, "SMTPServer", ServerKey, n.SMTPServer);
  n.SMTPPort = ProfileInt(p, EmailSection, "SMTPPort", 25);
  for (const TTextKey& t : SiteKeys) n.*t.field = p.String(EmailSection, t.key, "");
  n.SMTPRequiresLogon = ProfileBool(p, EmailSection, "SMTPRequiresLogon", false);
  if (n.SMTPRequiresLogon) {
    ReadScrambled(p, "SMTPLogon", LogonKey, n.SMTPLogon);
    ReadScrambled(p, "SMTPPwd", PwdKey, n.SMTPPwd);
  }
  // A value that is no number must not read as 0: plain SMTP, the logon readable on the network.
  const std::string security = p.String(EmailSection, "SMTPSecurity", "");
  if (security.empty())
    n.SMTPSecurity = 0;
  else if (!ParseInt32(security, n.SMTPSecurity))
    n.SMTPSecurity = -1;
  n.SMTPCAFile = p.String(EmailSection, "SMTPCAFile", "");
  n.SMTPFingerprint = p.String(EmailSection, "SMTPFingerprint", "");
  n.IDDisk = ProfileBool(p, NotificationsSection, "IDDisk", true);
  for (const TDay& d : Days) n.*d.flag = ProfileBool(p, NotificationsSection, d.flagKey, d.flagDefault);
  n.CreateDestFolder = ProfileBool(p, SettingsSection, "CreateDestFolder", true);
  for (const TDay& d : Days) n.*d.id = p.String(NotificationsSection, d.idKey, d.idDefault);
  for (const TTextKey& t : RecipientKeys) n.*t.field = p.String(NotificationsSection, t.key, "");
  n.MetricsFile = p.String(MonitoringSection, "MetricsFile", "");
  n.PingURL = p.String(MonitoringSection, "PingURL", "");
  n.VerifyPingURL = p.String(MonitoringSection, "VerifyPingURL", "");
  n.PushgatewayURL = p.String(MonitoringSection, "PushgatewayURL", "");
  if (!foreign.empty()) return foreign;
  return read ? std::string() : "Cannot read " + file + ": " + why;
}

thread_local int TSettingsLock::held_ = 0;

// The folder itself is the lock: nothing new is created in a folder another account may own, and
// every account that can save there can take it.
TSettingsLock::TSettingsLock() {
  if (held_ > 0) {
    ++held_;
    return;
  }
  // A folder that cannot be opened: the save fails and says why. A holder that does not let go,
  // or a lock another account has taken, is said now: nothing is loaded to be saved.
  lock_ = std::make_unique<TFolderLock>(SettingsFolder());
  if (!lock_->Held() && !lock_->Refusal().empty())
    throw EInOutError("The settings were not saved: " + lock_->Refusal());
  ++held_;
}

TSettingsLock::~TSettingsLock() {
  --held_;
}

void SaveSettings(const TNotifier& n) {
  const TSettingsLock lock;
  const TSettingsWriter w(SettingsFileName());
  w.Text(EmailSection, "SMTPServer", ScrambleText(n.SMTPServer, ServerKey));
  w.Text(EmailSection, "SMTPPort", std::to_string(n.SMTPPort));
  for (const TTextKey& t : SiteKeys) w.Text(EmailSection, t.key, n.*t.field);
  w.Flag(EmailSection, "SMTPRequiresLogon", n.SMTPRequiresLogon);
  // With the logon off the stored account is wiped, whatever the fields still hold.
  w.Text(EmailSection, "SMTPLogon", n.SMTPRequiresLogon ? ScrambleText(n.SMTPLogon, LogonKey) : "");
  w.Text(EmailSection, "SMTPPwd", n.SMTPRequiresLogon ? ScrambleText(n.SMTPPwd, PwdKey) : "");
  // Written only when they say something: a file of someone who never chose a secure transport
  // stays exactly as it always was, and one that held a choice gets the new value, default or not.
  w.Optional(EmailSection, "SMTPSecurity", n.SMTPSecurity == 0 ? "" : std::to_string(n.SMTPSecurity), "0");
  w.Optional(EmailSection, "SMTPCAFile", n.SMTPCAFile, "");
  w.Optional(EmailSection, "SMTPFingerprint", n.SMTPFingerprint, "");
  w.Flag(SettingsSection, "CreateDestFolder", n.CreateDestFolder);
  w.Flag(NotificationsSection, "IDDisk", n.IDDisk);
  for (const TDay& d : Days) w.Flag(NotificationsSection, d.flagKey, n.*d.flag);
  for (const TDay& d : Days) w.Text(NotificationsSection, d.idKey, n.*d.id);
  for (const TTextKey& t : RecipientKeys) w.Text(NotificationsSection, t.key, n.*t.field);
  // Opt-in: a file of someone who never set them gains no section.
  w.Optional(MonitoringSection, "MetricsFile", n.MetricsFile, "");
  w.Optional(MonitoringSection, "PingURL", n.PingURL, "");
  w.Optional(MonitoringSection, "VerifyPingURL", n.VerifyPingURL, "");
  w.Optional(MonitoringSection, "PushgatewayURL", n.PushgatewayURL, "");
}

}  // namespace tavik
