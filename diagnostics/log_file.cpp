// log(message, function, line) alone, in a library of its own (kelvoran_log_file): a program that
// defines this function itself, as the resend benchmark does to count the calls, links without
// this file. Nothing else may be added here, or such a program would load it and define log twice.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/app_home.h"
#include "diagnostics/log.h"

namespace KELVORAN_Timestamp {

void log(std::string_view message, std::string_view function, std::int64_t line) {
  // The one file of the process, behind the free function that every operation calls. Never
  // destroyed: a line logged while the process ends (another static's destructor, a thread not
  // yet joined) must not find it gone.
  static LogFile& file = *new LogFile;
  file.write(logDirectory(), std::chrono::system_clock::now(), message, function, line);
}

}  // namespace KELVORAN_Timestamp
