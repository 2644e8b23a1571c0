/*
 * Checks escapedText() and needsNoEscaping() against each other and against fixed results. Each
 * row of a table runs as its own test and compares both functions with the row's expected text. A
 * separate test then puts every byte value through escapedText() and requires a result that needs
 * no further escaping.
 */
#include "common/escaped_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace KELVORAN_Timestamp {
namespace {

struct EscapeRow {
  const char* name;
  // A std::string, not a C string, because the row Nul holds a zero byte in the middle of its
  // text.
  std::string text;
  std::string expected;
};

// ctest names the rows; GoogleTest would otherwise print each row's bytes.
void PrintTo(const EscapeRow& row, std::ostream* out) {
  *out << row.name;
}

class EscapedTextTest : public ::testing::TestWithParam<EscapeRow> {};

// The one row with a backslash also holds a line feed, so false is expected of needsNoEscaping()
// there either way. A backslash alone does not make it false: the test at the end expects true of
// a result full of them.
TEST_P(EscapedTextTest, ShowsWhatWouldBreakTheLineAndKeepsTheRest) {
  const EscapeRow& row = GetParam();
  EXPECT_EQ(escapedText(row.text), row.expected);
  EXPECT_EQ(needsNoEscaping(row.text),
            row.text.find('\\') == std::string::npos && escapedText(row.text) == row.text);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EscapedTextTest,
    ::testing::Values(
        EscapeRow{"Empty", "", ""},
        EscapeRow{"PlainAsciiKept", R"({"result": "ok", "kind": "arrival"})",
                  R"({"result": "ok", "kind": "arrival"})"},
        EscapeRow{"JapaneseKept", "打刻しました：完了", "打刻しました：完了"},
        EscapeRow{"FourByteCharacterKept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        EscapeRow{"ForgedLogLine",
                  "ok\n2027/01/01 09:00:00 - 終了時の打刻に成功しました:forged  at x",
                  "ok\\n2027/01/01 09:00:00 - 終了時の打刻に成功しました:forged  at x"},
        EscapeRow{"CarriageReturnAndTab", "a\r\tb", "a\\r\\tb"},
        EscapeRow{"EscapeSequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        EscapeRow{"Nul", std::string("a\0b", 3), "a\\x00b"},
        EscapeRow{"OtherControlsAndDel", "\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        EscapeRow{"BackslashDoubledSoTheFormIsUnambiguous", "\\n is not \n", "\\\\n is not \\n"},
        EscapeRow{"NextLineU0085",
                  "a\xC2\x85"
                  "b",
                  "a\\u0085b"},
        EscapeRow{"FirstAndLastC1", "\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
        EscapeRow{"CsiU009B",
                  "\xC2\x9B"
                  "31m",
                  "\\u009b31m"},
        EscapeRow{"NoBreakSpaceU00A0Kept",
                  "a\xC2\xA0"
                  "b",
                  "a\xC2\xA0"
                  "b"},
        EscapeRow{"LineAndParagraphSeparators",
                  "a\xE2\x80\xA8"
                  "b\xE2\x80\xA9"
                  "c",
                  "a\\u2028b\\u2029c"},
        EscapeRow{"NeighboursOfTheSeparatorsKept", "\xE2\x80\xA7\xE2\x80\xAA",
                  "\xE2\x80\xA7\xE2\x80\xAA"},
        EscapeRow{"InvalidBytesEachShown", "ok\xff\xfe!", "ok\\xff\\xfe!"},
        EscapeRow{"TruncatedSequenceShownByteForByte",
                  "\xE3\x81"
                  "a",
                  "\\xe3\\x81a"},
        EscapeRow{"TruncatedAtTheEnd", "ok\xF0\x9F\x98", "ok\\xf0\\x9f\\x98"},
        EscapeRow{"OverlongLineFeedIsNoLineFeed", "\xC0\x8A", "\\xc0\\x8a"},
        EscapeRow{"EncodedSurrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        EscapeRow{"LoneContinuationByte", "\x85", "\\x85"}),
    [](const ::testing::TestParamInfo<EscapeRow>& info) { return std::string(info.param.name); });

// The bytes ascend, so no lead byte is followed by a continuation byte (0xc2 is followed by 0xc3).
// No multi-byte character forms, which is why the result can be required to be ASCII throughout.
TEST(EscapedText, TheResultNeedsNoEscapingWhateverTheBytes) {
  std::string everyByte;
  for (int byte = 0; byte < 256; ++byte) {
    everyByte.push_back(static_cast<char>(byte));
  }
  const std::string escaped = escapedText(everyByte);
  EXPECT_TRUE(needsNoEscaping(escaped)) << escaped;
  // Printable ASCII alone: nothing beyond it survives on its own here.
  for (const char c : escaped) {
    // The cast through unsigned char makes a failing byte print as 0 to 255 also where char is
    // signed.
    EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << static_cast<int>(static_cast<unsigned char>(c));
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp
