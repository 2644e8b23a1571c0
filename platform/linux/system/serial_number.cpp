/*
 * Trims the raw text of a serial number, then rejects it if nothing is left, if a character is
 * unprintable or if the text is a known filler. Trimming comes first so that the later checks see
 * the bare text: " 0 \n" becomes "0" and is then dropped as all zeros.
 */
#include "platform/linux/system/serial_number.h"

#include <algorithm>
#include <iterator>

#include "common/ascii_text.h"

namespace KELVORAN_Timestamp {

namespace {

// Texts that firmware vendors leave in the serial-number field of boards they never numbered.
constexpr std::string_view kPlaceholders[] = {
    "To Be Filled By O.E.M.",
    "To Be Filled By O.E.M",
    "Default string",
    "System Serial Number",
    "Chassis Serial Number",
    "Base Board Serial Number",
    "Serial Number",
    "SerialNumber",
    "Not Specified",
    "Not Applicable",
    "Not Available",
    "None",
    "N/A",
    "Unknown",
    "Invalid",
    "Default",
    "OEM",
    "O.E.M.",
    "0123456789",
    "123456789",
    "1234567890",
};

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Matches the whole text, so "None1" is kept. An empty text would count as all zeros, because
// find_first_not_of then returns npos; the caller tests for empty first.
bool isPlaceholder(std::string_view text) {
  const bool allZeros = text.find_first_not_of('0') == std::string_view::npos;
  const bool allCrosses = text.find_first_not_of("Xx") == std::string_view::npos;
  return allZeros || allCrosses ||
         std::any_of(
             std::begin(kPlaceholders), std::end(kPlaceholders),
             [&](std::string_view placeholder) { return equalsIgnoringCase(text, placeholder); });
}

}  // namespace

std::optional<std::string> cleanSerialNumber(std::string_view raw) {
  // NULs are dropped from the end only: a leading one stays and fails the printable check.
  while (!raw.empty() && (raw.back() == '\0' || isBlank(raw.back()))) {
    raw.remove_suffix(1);
  }
  while (!raw.empty() && isBlank(raw.front())) {
    raw.remove_prefix(1);
  }
  // The serial travels in an HTTP header: anything but printable ASCII could break the request.
  const bool printable = std::all_of(raw.begin(), raw.end(), isAsciiPrintable);
  if (raw.empty() || !printable || isPlaceholder(raw)) {
    return std::nullopt;
  }
  return std::string(raw);
}

}  // namespace KELVORAN_Timestamp
