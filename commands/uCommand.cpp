/*
 * Holds the commands' shared ways of saying no and of checking stored text. Refuse and Fail each
 * write one line, prefixed with the program's name, to err and return the exit status.
 * StoredTextFault returns the message of the first check that fails.
 */
#include "commands/uCommand.h"

#include <ostream>

#include "history/uMonitoring.h"
#include "platform/uIniFile.h"

namespace tavik {

int Refuse(TCommandStreams io, const std::string& fault) {
  io.err << "TavikBackupCopy: " << fault << "; nothing was changed\n";
  return ExitUsage;
}

int Fail(TCommandStreams io, const std::string& what) {
  io.err << "TavikBackupCopy: " << what << "\n";
  return ExitFailed;
}

bool HasControl(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return true;
  return false;
}

std::string StoredTextFault(const std::string& text, const std::string& what) {
  if (HasControl(text)) return what + " holds a control character";
  if (text.size() > ProfileValueMax)
    return what + " is longer than " + std::to_string(ProfileValueMax) + " bytes";
  // Any change ValidUtf8 makes to the text counts as invalid, so a string it would repair or cut
  // is refused.
  if (ValidUtf8(text) != text) return what + " is not valid UTF-8";
  return {};
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

}  // namespace tavik
