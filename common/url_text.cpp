/*
 * Judges a URL's text without decoding it: the scheme up to the first colon, then the rest
 * character by character, where escapes, brackets and "#" are settled before isUrlCharacter() sees
 * what remains.
 */
#include "common/url_text.h"

#include <cctype>

#include "common/ascii_text.h"

namespace KELVORAN_Timestamp {

namespace {

// unreserved, gen-delims and sub-delims of RFC 3986, less "[" and "]" (checked apart).
bool isUrlCharacter(char c) {
  if (isAsciiLetter(c) || isAsciiDigit(c)) {
    return true;
  }
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool isWellFormedUrl(std::string_view text) {
  const auto colon = text.find(':');
  // An empty text has no colon, so front() is never reached for it.
  if (colon == std::string_view::npos || colon == 0 || !isAsciiLetter(text.front())) {
    return false;
  }
  for (char c : text.substr(0, colon)) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }

  // The authority ends at the first "/", "?" or "#" after "//"; brackets may stand only there.
  std::string_view rest = text.substr(colon + 1);
  // Stays 0 without "//", which refuses every bracket, as in "a:[b]".
  std::size_t authorityEnd = 0;
  if (rest.substr(0, 2) == "//") {
    // Searching from 2 skips the opening slashes: "//[::1]/a" gives 7, so the brackets at 2 and 6
    // pass.
    authorityEnd = rest.find_first_of("/?#", 2);
    if (authorityEnd == std::string_view::npos) {
      authorityEnd = rest.size();
    }
  }

  bool seenFragment = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '%') {
      // The bound comes first, so a "%4" that ends the text is refused without reading past it.
      if (i + 2 >= rest.size() || !isAsciiHexDigit(rest[i + 1]) || !isAsciiHexDigit(rest[i + 2])) {
        return false;
      }
      i += 2;
      continue;
    }
    if (c == '[' || c == ']') {
      if (i >= authorityEnd) {
        return false;
      }
      continue;
    }
    if (c == '#') {
      if (seenFragment) {
        return false;
      }
      seenFragment = true;
      continue;
    }
    if (!isUrlCharacter(c)) {
      return false;
    }
  }
  // An empty rest also gets here: "a:" passes.
  return true;
}

}  // namespace KELVORAN_Timestamp
