#include "common/escaped_text.h"

#include <cstdint>

#include "common/ascii_text.h"
#include "common/utf8_text.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

// The code point of a well-formed sequence of two or three bytes; only those can encode what
// is escaped beyond ASCII.
std::uint32_t codePoint(std::string_view sequence) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(sequence[at]); };
  if (sequence.size() == 2) {
    return (std::uint32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
  }
  if (sequence.size() == 3) {
    return (std::uint32_t{byte(0)} & 0x0F) << 12 | (std::uint32_t{byte(1)} & 0x3F) << 6 |
           (byte(2) & 0x3F);
  }
  return 0;
}

// A terminal takes the C1 controls as commands (U+009B is CSI), and a reader that honours the
// Unicode line separators breaks the line there: a body could forge a line of ours with them as
// with a line feed.
bool isEscapedCodePoint(std::uint32_t point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029;
}

void appendEscapedAscii(std::string& out, char c) {
  switch (c) {
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (isAsciiControl(c)) {
    out += "\\x";
    appendHex(out, static_cast<unsigned char>(c), 2);
    return;
  }
  out.push_back(c);
}

}  // namespace

std::string escapedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence sequence = nextUtf8Sequence(text);
    const std::string_view bytes = text.substr(0, sequence.length);
    text.remove_prefix(sequence.length);
    if (!sequence.wellFormed) {
      // Each byte on its own: what arrived stays readable, and the result is UTF-8.
      for (const char byte : bytes) {
        out += "\\x";
        appendHex(out, static_cast<unsigned char>(byte), 2);
      }
    } else if (bytes.size() == 1) {
      appendEscapedAscii(out, bytes.front());
    } else if (const std::uint32_t point = codePoint(bytes); isEscapedCodePoint(point)) {
      out += "\\u";
      appendHex(out, point, 4);
    } else {
      out += bytes;
    }
  }
  return out;
}

bool needsNoEscaping(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence sequence = nextUtf8Sequence(text);
    const std::string_view bytes = text.substr(0, sequence.length);
    text.remove_prefix(sequence.length);
    if (!sequence.wellFormed || (bytes.size() == 1 && isAsciiControl(bytes.front())) ||
        isEscapedCodePoint(codePoint(bytes))) {
      return false;
    }
  }
  return true;
}

}  // namespace KELVORAN_Timestamp
