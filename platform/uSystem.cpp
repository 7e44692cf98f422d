#include "platform/uSystem.h"

#include <iostream>

#include "platform/uOs.h"

namespace tavik {

void DebugOutput(const std::string& text) {
  std::cerr << text << std::endl;
}

// Under the service manager standard error is the journal; elsewhere the line goes there as it
// is, and the system's own log (Windows' Event Log) hears it as well.
void ErrorToStderr(const std::string& text) {
  if (!StderrIsJournal()) std::cerr << MaskUrlSecrets(text) << std::endl;
  JournalLine(text, true);
}

void JournalLine(const std::string& text, bool isError) {
  JournalLineAt(text, isError ? 3 : 6);
}

void JournalLineAt(const std::string& original, int priority) {
  os::SystemLogText(MaskUrlSecrets(original), priority < 0 || priority > 7 ? 6 : priority);
}

std::string MaskUrlSecrets(const std::string& text) {
  std::string r;
  size_t pos = 0;
  for (size_t scheme; (scheme = text.find("://", pos)) != std::string::npos;) {
    const size_t start = scheme + 3;
    r.append(text, pos, start - pos);
    pos = start;
    // The user-info ends at the first "@" before the host's end.
    const size_t end = text.find_first_of("/?#@ \t\r\n\"'<>", start);
    if (end == std::string::npos || text[end] != '@' || end == start) continue;
    const size_t colon = text.find(':', start);
    if (colon < end) r.append(text, start, colon + 1 - start);
    r += "********@";
    pos = end + 1;
  }
  r.append(text, pos, std::string::npos);
  return r;
}

std::string EscapeControls(const std::string& text) {
  std::string r;
  r.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      r += ch;
    } else if (c == '\n') {
      r += "\\n";
    } else if (c == '\r') {
      r += "\\r";
    } else if (c == '\t') {
      r += "\\t";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      r += buf;
    }
  }
  return r;
}

}  // namespace tavik
