#pragma once

#include <functional>
#include <string>

namespace KELVORAN_Timestamp {

// Writes one line, without its line feed, to a standard stream of the process: in the agent, a
// StandardStream (platform/linux/system/standard_stream.h), which never blocks and may be called
// from any thread. The platform's classes write their notices through one of these, never through
// stdio, whose writes wait for a reader.
using LineWriter = std::function<void(const std::string& line)>;

}  // namespace KELVORAN_Timestamp
