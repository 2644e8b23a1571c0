#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace KELVORAN_Timestamp {

// The serial number that `raw` holds, with trailing NUL and white space (and leading white space)
// dropped; none when that is empty, holds a character outside printable ASCII, or is a firmware
// placeholder ("To Be Filled By O.E.M.", "Default string", "System Serial Number", "Not
// Specified", "None", "0", all zeros and the like).
std::optional<std::string> cleanSerialNumber(std::string_view raw);

}  // namespace KELVORAN_Timestamp
