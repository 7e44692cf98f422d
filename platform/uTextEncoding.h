#pragma once
// What a text file saved by an editor is made of: the program reads text as UTF-8, and the files
// a person writes by hand (the job file above all) come as Notepad saves them.
#include <string>

namespace tavik {

// The bytes of a settings file as UTF-8: UTF-8 with or without its byte-order mark is kept as it
// is (a reader looks past the mark); UTF-16 with its byte-order mark, little- or big-endian, is
// turned into UTF-8 without one (a character that is not whole UTF-16 becomes U+FFFD); bytes that
// are not valid UTF-8 are read in the system's ANSI code page (Windows: the one Notepad's "ANSI"
// saves in; POSIX has none, and keeps them as they are, since Linux's names are bytes).
std::string TextFileAsUtf8(const std::string& bytes);

// Appends a code point as UTF-8; one that is none (0, a surrogate, past U+10FFFF) as U+FFFD.
void AppendUtf8(std::string& out, unsigned long codePoint);

// Whether text is UTF-8 throughout (no stray, overlong or cut-short sequence, no surrogate).
bool IsValidUtf8(const std::string& text);

}  // namespace tavik
