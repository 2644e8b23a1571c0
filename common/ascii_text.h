#pragma once

#include <algorithm>
#include <string_view>

namespace KELVORAN_Timestamp {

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
