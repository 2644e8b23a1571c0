#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace KELVORAN_Timestamp {

// The sequence that `bytes` (not empty) starts with: a well-formed UTF-8 sequence of `length`
// bytes, or, when `wellFormed` is false, the maximal subpart of an ill-formed one (one byte, or a
// truncated sequence up to the byte that broke it), which is to count as one error.
struct Utf8Sequence {
  std::size_t length = 1;
  bool wellFormed = false;
};
Utf8Sequence nextUtf8Sequence(std::string_view bytes);

}  // namespace KELVORAN_Timestamp
