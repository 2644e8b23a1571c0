#include "common/utf8_text.h"

#include <cstddef>

namespace KELVORAN_Timestamp {
namespace {

// The well-formed sequences as the Unicode Standard tables them (Table 3-7): a lead byte gives
// the length and the range its first continuation byte may take; the rest are 80..BF. Bounding
// the first continuation byte is what excludes overlong forms, the surrogates and code points
// beyond U+10FFFF.
struct LeadByte {
  std::size_t length = 0;  // 0: the byte starts no sequence
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
};

LeadByte leadByte(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) {
    return {2};
  }
  if (byte == 0xE0) {
    return {3, 0xA0, 0xBF};
  }
  if (byte == 0xED) {
    return {3, 0x80, 0x9F};
  }
  if (byte >= 0xE1 && byte <= 0xEF) {
    return {3};
  }
  if (byte == 0xF0) {
    return {4, 0x90, 0xBF};
  }
  if (byte == 0xF4) {
    return {4, 0x80, 0x8F};
  }
  if (byte >= 0xF1 && byte <= 0xF3) {
    return {4};
  }
  return {};
}

}  // namespace

// The maximal subpart of an ill-formed sequence counts once (the Unicode Standard's recommended
// practice, and what ICU, Python and the WHATWG decoder do): the byte that broke it starts afresh.
Utf8Sequence nextUtf8Sequence(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes.front());
  if (lead < 0x80) {
    return {1, true};
  }
  const LeadByte form = leadByte(lead);
  if (form.length == 0) {
    return {1, false};
  }
  std::size_t taken = 1;
  while (taken < form.length && taken < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[taken]);
    const unsigned char low = taken == 1 ? form.secondLow : 0x80;
    const unsigned char high = taken == 1 ? form.secondHigh : 0xBF;
    if (next < low || next > high) {
      break;
    }
    ++taken;
  }
  return {taken, taken == form.length};
}

}  // namespace KELVORAN_Timestamp
