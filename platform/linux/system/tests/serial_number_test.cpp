/*
 * Runs cleanSerialNumber over one table of raw texts, each with the serial expected back or
 * nullopt. The rows cover trimming, unprintable characters and placeholders, and also texts that
 * come close to a placeholder but must survive.
 */
#include "platform/linux/system/serial_number.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace KELVORAN_Timestamp {
namespace {

using namespace std::string_literals;

TEST(CleanSerialNumber, KeepsRealSerialsAndDropsPlaceholders) {
  struct Row {
    const char* name;
    // A std::string rather than a char pointer, because some rows hold NULs. With the s suffix
    // "AB\0CD"s keeps all five characters; without it the text would end at the NUL and arrive as
    // "AB", which is a valid serial.
    std::string raw;
    std::optional<std::string> expected;
  };
  // The escape row is split into two literals because a hex escape takes in as many hex digits as
  // follow, and C and D are hex digits. The last four rows guard against matching too much: one
  // differing character, as in "00000001" or "None1", is enough to make the text a real serial.
  const Row rows[] = {
      {"plain", "C02XK1ABJGH5", "C02XK1ABJGH5"},
      {"trailing newline", "PF2ABCDE\n", "PF2ABCDE"},
      {"trailing NUL", "1000000012345678\0"s, "1000000012345678"},
      {"trailing NUL and newline mixed", "ABC123\n\0\r\n\0"s, "ABC123"},
      {"leading and trailing blanks", "  \tABC 123 \t\n", "ABC 123"},
      {"punctuation is printable", "SN-01/23.45_#", "SN-01/23.45_#"},
      {"empty", "", std::nullopt},
      {"only blanks and NULs", " \n\t\0 \0"s, std::nullopt},
      {"inner tab", "AB\tCD", std::nullopt},
      {"inner newline", "AB\nCD", std::nullopt},
      {"inner carriage return", "AB\rCD", std::nullopt},
      {"inner NUL", "AB\0CD"s, std::nullopt},
      {"leading NUL", "\0ABCD"s, std::nullopt},
      {"DEL", "ABCD\x7f", std::nullopt},
      {"other control character",
       "AB\x1b"
       "CD",
       std::nullopt},
      {"non-ASCII", "ABC\xc3\xa9", std::nullopt},
      {"OEM placeholder", "To Be Filled By O.E.M.", std::nullopt},
      {"OEM placeholder other case", "To be filled by O.E.M.", std::nullopt},
      {"OEM placeholder with newline", "To Be Filled By O.E.M.\n", std::nullopt},
      {"default string", "Default string", std::nullopt},
      {"default string upper case", "DEFAULT STRING", std::nullopt},
      {"system serial number", "System Serial Number", std::nullopt},
      {"chassis serial number", "Chassis Serial Number", std::nullopt},
      {"serial number", "Serial Number", std::nullopt},
      {"not specified", "Not Specified", std::nullopt},
      {"not applicable", "Not Applicable", std::nullopt},
      {"none", "None", std::nullopt},
      {"n/a", "n/a", std::nullopt},
      {"default", "Default", std::nullopt},
      {"OEM", "OEM", std::nullopt},
      {"O.E.M.", "O.E.M.", std::nullopt},
      {"invalid", "Invalid", std::nullopt},
      {"counting digits", "0123456789", std::nullopt},
      {"counting digits from one", "123456789", std::nullopt},
      {"zero", "0", std::nullopt},
      {"zero padded by blanks", " 0 \n", std::nullopt},
      {"all zeros", "0000000", std::nullopt},
      {"all crosses", "XXXXXXXX", std::nullopt},
      {"crosses in mixed case", "xxXX", std::nullopt},
      {"zeros and a one", "00000001", "00000001"},
      {"crosses and a digit", "XXXX1", "XXXX1"},
      {"placeholder as a prefix only", "None1", "None1"},
      {"ten", "10", "10"},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, since EXPECT_EQ goes on to the next row after a
    // mismatch.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cleanSerialNumber(row.raw), row.expected);
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp
