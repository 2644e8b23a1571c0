#include "common/utf8_text.h"

#include <unicode/unistr.h>

namespace KELVORAN_Timestamp {

std::string decodeUtf8Lossy(std::string_view bytes) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
  std::string decoded;
  text.toUTF8String(decoded);
  return decoded;
}

}  // namespace KELVORAN_Timestamp
