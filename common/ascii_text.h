#pragma once

#include <algorithm>
#include <string_view>

namespace KELVORAN_Timestamp {

// Byte classes of ASCII alone, whatever the locale: a byte of a UTF-8 sequence is none of them.
inline bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

inline bool isAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline bool isAsciiHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// C0 controls and DEL: what would break a line or a field apart.
inline bool isAsciiControl(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
}

// Printable ASCII, the space included.
inline bool isAsciiPrintable(char c) {
  return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e;
}

// Whether `text` is not empty and digits alone.
inline bool isAllAsciiDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isAsciiDigit);
}

// Whether `a` and `b` are the same text with ASCII letters compared regardless of case (header
// names, firmware placeholders). Bytes outside A-Z are compared as they are.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace KELVORAN_Timestamp
