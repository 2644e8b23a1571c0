#pragma once

#include <string>
#include <string_view>

namespace KELVORAN_Timestamp {

// `bytes` read as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace KELVORAN_Timestamp
