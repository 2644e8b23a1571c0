#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string_view>

#include "common/date.h"

namespace KELVORAN_Timestamp {

// Appends one line to the day's log file in logDirectory():
//   "yyyy/MM/dd HH:mm:ss - <message>  at <function>(<line>)\n"
// in "kelvoran-timestamp-yyyy-MM-dd.log", both dates from one clock reading. Keeps no state,
// never reports a failure (a line that cannot be written is lost) and may be called from any
// thread: each line reaches the file in one append-mode write. Defined alone in log_file.cpp.
void log(std::string_view message, std::string_view function, std::int64_t line);

// The same, with the caller's own source line:
//   log("terminateLater", "applicationShouldTerminate(_:)").
void log(std::string_view message, std::string_view function,
         std::source_location where = std::source_location::current());

// One log line for the clock reading `now` into the log folder `directory`; log() is this with
// the present time and logDirectory().
void writeLogLine(const std::filesystem::path& directory, Date now, std::string_view message,
                  std::string_view function, std::int64_t line);

}  // namespace KELVORAN_Timestamp
