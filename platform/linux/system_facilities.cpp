#include "platform/linux/system_facilities.h"

#include <sys/utsname.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace KELVORAN_Timestamp {

OperatingSystemVersion operatingSystemVersionFromRelease(std::string_view release) {
  std::int64_t numbers[3] = {0, 0, 0};
  const char* at = release.data();
  const char* const end = release.data() + release.size();
  for (std::int64_t& number : numbers) {
    // from_chars would take a leading '-', which no release component has.
    if (at == end || *at < '0' || *at > '9') {
      break;
    }
    std::int64_t value = 0;
    const auto [next, error] = std::from_chars(at, end, value);
    if (error != std::errc()) {
      break;
    }
    number = value;
    if (next == end || *next != '.') {
      break;
    }
    at = next + 1;
  }
  return {numbers[0], numbers[1], numbers[2]};
}

OperatingSystemVersion LinuxSystemInfo::operatingSystemVersion() {
  utsname names{};
  if (::uname(&names) != 0) {
    return {};
  }
  return operatingSystemVersionFromRelease(names.release);
}

void StdoutOutput::writeLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Whoever reads the base URL from a pipe needs it now, not when the buffer fills.
  std::fflush(stdout);
}

void ThreadSleeper::usleep(std::uint32_t microseconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

}  // namespace KELVORAN_Timestamp
