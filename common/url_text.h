#pragma once

#include <string_view>

namespace KELVORAN_Timestamp {

// Whether `text` is a well-formed absolute URL as RFC 3986 writes one: a scheme, ":", and only
// characters a URL may hold (no space, no control or non-ASCII character, no "<>\"^`{|}\\"),
// every "%" followed by two hex digits, at most one "#", and "[" "]" only around a host.
bool isWellFormedUrl(std::string_view text);

}  // namespace KELVORAN_Timestamp
