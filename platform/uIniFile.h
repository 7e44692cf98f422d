#pragma once
// Private-profile ("ini") files with the reading and writing rules both settings files rely on:
// case-blind sections and keys, blanks trimmed, one enclosing pair of quotes dropped, values cut
// at 2047 characters, LF and CRLF alike; a write creates the file or appends a new section and
// leaves every other line as it was.
#include <string>
#include <utility>
#include <vector>

namespace tavik {

inline constexpr size_t ProfileValueMax = 2047;

// The most of a settings file that is ever read; a longer one is no settings file.
inline constexpr size_t ProfileFileMax = 1024 * 1024;

// Whether a profile's name may be a symbolic link: the notification settings lie in a folder the
// service account may own, so a link there is never followed (it could show a file only root may
// read); the job file is the administrator's, and the package reaches it through a link of its own.
enum class TProfileLinks { Refused, Followed };

// A profile file read once, whole, and asked for any number of keys: a run reads some forty, and
// each open of a file another account may change could find another file there.
class TProfile {
 public:
  // Empty: every key reads as its default.
  TProfile() = default;
  // Reads file without waiting on a FIFO or a device, a regular file only, at most ProfileFileMax
  // bytes; a link at its name is refused unless links are followed. False, with the reason in why
  // and the profile empty, when something stands at the name that cannot be read or is refused; a
  // file that is not there is an empty profile (true, Found() false).
  bool Load(const std::string& file, std::string& why, TProfileLinks links = TProfileLinks::Refused);
  bool Found() const { return found_; }
  // With unquote false, an enclosing pair of quotes is kept: what tells a value quoted whole from
  // a list of quoted entries.
  std::string String(const std::string& section, const std::string& key, const std::string& defaultValue,
                     bool unquote = true) const;
  // The section and key of every key line, in file order (keys before any section have section "").
  std::vector<std::pair<std::string, std::string>> Keys() const;

 private:
  std::vector<std::string> lines_;
  bool found_ = false;
};

// One key of file, read as TProfile reads it (no link followed); defaultValue when the file
// cannot be read or is refused.
std::string ReadProfileString(const std::string& file, const std::string& section, const std::string& key,
                              const std::string& defaultValue);

// The section and key of every key line of file, in file order (keys before any section have
// section ""); empty when the file cannot be read or is refused.
std::vector<std::pair<std::string, std::string>> ProfileKeys(const std::string& file);

// False, with the reason in why when given, when the file cannot be read back or written, is a
// symbolic link (never written through) or anything but a regular file, or when the value is
// longer than ProfileValueMax (it would read back cut short). The file is replaced by a complete
// new version in one rename, created under a name nobody can take first, so a crash never leaves
// half a settings file; an existing file keeps its owner, group and permissions (false, and the
// file unchanged, when the owner cannot be kept), and a new one is readable by its owner only.
bool WriteProfileString(const std::string& file, const std::string& section, const std::string& key,
                        const std::string& value, std::string* why = nullptr);

}  // namespace tavik
