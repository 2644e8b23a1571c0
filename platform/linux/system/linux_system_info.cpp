/*
 * Turns the kernel release text from uname into a three-number version. The parser is kept apart
 * from the system call, so it can run on any text.
 */
#include "platform/linux/system/linux_system_info.h"

#include <sys/utsname.h>

#include <charconv>
#include <cstdint>
#include <string>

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
    // Digits too large for int64 leave this number and the later ones at 0.
    if (error != std::errc()) {
      break;
    }
    number = value;
    // Only a dot leads on to the next number: "6.8-rc3" stops here as 6.8.0.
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

}  // namespace KELVORAN_Timestamp
