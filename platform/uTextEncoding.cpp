/*
 * Turns a text file's bytes into UTF-8. A UTF-16 byte-order mark sends the bytes to FromUtf16,
 * which joins surrogate pairs and writes each code point through AppendUtf8. Other bytes that pass
 * IsValidUtf8 are returned unchanged. Anything else goes to the system's ANSI conversion, and the
 * raw bytes are returned if that conversion fails.
 */
#include "platform/uTextEncoding.h"

#include "platform/uOs.h"

namespace tavik {

void AppendUtf8(std::string& out, unsigned long cp) {
  // Zero is replaced too, so a NUL never reaches the output.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Example: U+1F600 gives F0 9F 98 80.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// The UTF-16 after its byte-order mark, in the byte order given, as UTF-8.
std::string FromUtf16(const std::string& bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](size_t at) {
    const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
  };
  constexpr unsigned long Replacement = 0xFFFD;
  // Starting at 2 skips the mark, and the bound stops before a lone trailing byte.
  for (size_t at = 2; at + 1 < bytes.size(); at += 2) {
    const char16_t u = unit(at);
    // at + 3 < size makes sure both bytes of the low unit exist.
    if (u >= 0xD800 && u <= 0xDBFF && at + 3 < bytes.size()) {
      const char16_t low = unit(at + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Example: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((static_cast<unsigned long>(u) - 0xD800) << 10) + (low - 0xDC00));
        at += 2;
        continue;
      }
    }
    AppendUtf8(out, u);  // a lone surrogate becomes U+FFFD
  }
  // An odd byte at the end is half a character.
  if (bytes.size() % 2 != 0) AppendUtf8(out, Replacement);
  return out;
}

}  // namespace

bool IsValidUtf8(const std::string& text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = 0, least = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // A sequence cut short at the end fails here, before any continuation byte is read.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // least rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string TextFileAsUtf8(const std::string& bytes) {
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return FromUtf16(bytes, false);
  if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') return FromUtf16(bytes, true);
  // UTF-8 that starts with its mark is still valid, so it is kept with the mark.
  if (IsValidUtf8(bytes)) return bytes;
  std::string text;
  return os::AnsiTextToUtf8(bytes, text) ? text : bytes;
}

}  // namespace tavik
