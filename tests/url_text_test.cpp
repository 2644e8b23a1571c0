/*
 * Checks two text helpers: isWellFormedUrl(), through a table of accepted and refused URLs, and
 * nextUtf8Sequence(), through a small decoder built on it here. The decoder's output is compared
 * first with hand-written expectations and then with Python's decoder, run as a child process.
 * utf8Rows() feeds both UTF-8 tests, and the second one adds generated byte strings. Inputs and
 * results travel to and from Python as hex, one per line, and are matched by position.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/url_text.h"
#include "common/utf8_text.h"

namespace KELVORAN_Timestamp {
namespace {

// Ends just after "tim=", so a row can append text and test it as the query value.
const std::string kEndpoint = "https://attendance.test:8443/api/osx/v1/stamp/arrival?tim=";
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct UrlRow {
  std::string name;
  std::string text;
  bool wellFormed;
};

TEST(UrlTextTest, AcceptsOnlyWellFormedAbsoluteUrls) {
  std::vector<UrlRow> rows = {
      {"stamp time", kEndpoint + "20240115083000", true},
      {"empty tim", kEndpoint, true},
      {"letters in tim", kEndpoint + "abc", true},
      {"leaving endpoint", "https://attendance.test/api/osx/v1/stamp/leaving?tim=20240115083000",
       true},
      {"percent escape", kEndpoint + "%41", true},
      {"percent escape with lower-case hex", kEndpoint + "%e3%81%82", true},
      {"sub-delimiters", kEndpoint + "a!$&'()*+,;=b", true},
      {"one fragment", kEndpoint + "1#part", true},
      {"bracketed IPv6 host", "https://[::1]:8443/api/osx/v1/stamp/arrival?tim=1", true},
      {"scheme with + - .", "x+y-z.w://host/", true},
      {"no authority", "mailto:someone@attendance.test", true},
      {"space in tim", kEndpoint + "2024 0115", false},
      {"space at the end", kEndpoint + "20240115083000 ", false},
      {"full-width digits", kEndpoint + "２０２４", false},
      {"non-ASCII letter", kEndpoint + "\xC3\xA9", false},
      {"lone percent", kEndpoint + "%", false},
      {"percent with one hex digit", kEndpoint + "%4", false},
      {"percent with one hex digit before more text", kEndpoint + "%4x1", false},
      {"percent with non-hex digits", kEndpoint + "%GG", false},
      {"two fragments", kEndpoint + "1#a#b", false},
      {"bracket in the query", kEndpoint + "[1]", false},
      {"bracket in the path", "https://attendance.test/api/[osx]/v1", false},
      {"empty text", "", false},
      {"colon only", ":", false},
      {"no scheme", "attendance.test/api/osx/v1/", false},
      {"empty scheme", "://attendance.test/", false},
      {"scheme starting with a digit", "1https://attendance.test/", false},
      {"space in the scheme", "ht tps://attendance.test/", false},
      {"underscore in the scheme", "ht_tps://attendance.test/", false},
  };
  // Each of these characters gets a row of its own, so a failure names the character that was
  // wrongly accepted.
  for (const char c : std::string("<>\"{}|\\^`")) {
    rows.push_back({std::string("character ") + c, kEndpoint + c, false});
  }
  // The name carries the character's number, since the character itself would be unreadable in a
  // trace: a tab becomes "control character 9".
  for (const char c : std::string("\t\n\r\x01\x1F\x7F", 6)) {
    rows.push_back(
        {"control character " + std::to_string(static_cast<int>(c)), kEndpoint + c, false});
  }
  // The "1" after the NUL matters: a check that stopped at the NUL would see only the valid
  // endpoint and accept the text.
  rows.push_back({"NUL", kEndpoint + std::string(1, '\0') + "1", false});

  for (const UrlRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isWellFormedUrl(row.text), row.wellFormed) << row.text;
  }
}

// `bytes` read as UTF-8 through nextUtf8Sequence(), every ill-formed sequence replaced by U+FFFD:
// the form in which the sequences can be compared with an independent decoder's.
std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string decoded;
  while (!bytes.empty()) {
    // The loop ends only if the length is at least 1 for non-empty input. For an ill-formed
    // sequence the length decides how many bytes one replacement covers: E3 81 before "a" is two
    // bytes and gives one U+FFFD, while C0 AF gives two.
    const Utf8Sequence sequence = nextUtf8Sequence(bytes);
    decoded += sequence.wellFormed ? bytes.substr(0, sequence.length) : "\xEF\xBF\xBD";
    bytes.remove_prefix(sequence.length);
  }
  return decoded;
}

struct Utf8Row {
  const char* name;
  std::string bytes;
  std::string expected;
};

void PrintTo(const Utf8Row& row, std::ostream* out) {
  *out << row.name;
}

// The number of replacements per row follows from where a sequence stops being possible. After E0
// the second byte must be A0 to BF, so in E0 80 AF the E0 is replaced alone, and then 80 and AF
// each on their own. Some literals are split because a \x escape takes in every hex digit that
// follows, so "\xFFb" would not be FF and then "b".
std::vector<Utf8Row> utf8Rows() {
  const std::string r = kReplacement;
  return {
      {"empty", "", ""},
      {"ASCII", "{\"result\":\"ok\"}", "{\"result\":\"ok\"}"},
      {"Japanese", "開始時の打刻に成功しました:", "開始時の打刻に成功しました:"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"embedded NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"byte 0xFF",
       "a\xFF"
       "b",
       "a" + r + "b"},
      {"lone continuation byte", "\x80", r},
      {"truncated three-byte sequence", "\xE3\x81", r},
      {"truncated sequence before ASCII",
       "\xE3\x81"
       "a",
       r + "a"},
      {"truncated four-byte sequence at the end", "ok\xF0\x9F\x98", "ok" + r},
      {"truncated sequence before another lead byte", "\xE3\x81\xE3\x81\x82", r + "\xE3\x81\x82"},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong NUL", "\xC0\x80", r + r},
      {"overlong three-byte slash", "\xE0\x80\xAF", r + r + r},
      {"overlong four-byte form", "\xF0\x80\x80\x80", r + r + r + r},
      {"smallest three-byte form", "\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"smallest four-byte form", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"last character before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"encoded low surrogate", "\xED\xBF\xBF", r + r + r},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"five-byte form", "\xF8\x88\x80\x80\x80", r + r + r + r + r},
      {"lead byte 0xF5", "\xF5\x80", r + r},
      {"too many continuation bytes", "\xC3\xA9\x80", "\xC3\xA9" + r},
  };
}

class Utf8TextTest : public ::testing::TestWithParam<Utf8Row> {};

TEST_P(Utf8TextTest, ReplacesEachIllFormedSequenceWithTheReplacementCharacter) {
  EXPECT_EQ(decodeUtf8Lossy(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sequences, Utf8TextTest, ::testing::ValuesIn(utf8Rows()),
                         [](const ::testing::TestParamInfo<Utf8Row>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) {
                             // GoogleTest allows only letters, digits and underscores here, so
                             // "U+10FFFF" becomes "U_10FFFF". Row names must still differ after
                             // this replacement. The cast is needed because isalnum() is undefined
                             // for negative char values.
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    // Without the cast, a byte such as E3 could be a negative char and index outside the digits.
    // With it, E3 gives "e" and then "3".
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return hex;
}

// Python's decoder, an implementation of the same recommended practice written independently of
// ours, reading one hex-encoded input a line and writing its result the same way.
std::vector<std::string> decodedByPython(const std::vector<std::string>& inputs) {
  const std::string path = ::testing::TempDir() + "utf8_reference_inputs.txt";
  {
    // The inner scope closes the file, and so flushes it, before Python opens it.
    std::ofstream file(path, std::ios::trunc);
    for (const std::string& input : inputs) {
      // Hex keeps newlines and NULs in the input from breaking the one-input-per-line format.
      file << toHex(input) << '\n';
    }
  }
  const std::string command =
      "/usr/bin/python3 -c 'import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    print(bytes.fromhex(line.strip()).decode(\"utf-8\", \"replace\").encode().hex())' " +
      path;
  std::vector<std::string> outputs;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    // An empty result makes the caller's size check fail, so a reference that did not start cannot
    // pass as agreement.
    return outputs;
  }
  std::string line;
  // The result stays an int so that EOF remains distinct from every byte value.
  for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
    if (c == '\n') {
      // An empty input produces an empty line and is kept as an empty string, so outputs stay
      // aligned with inputs.
      outputs.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  // A non-zero exit status fails the test but does not stop here, so the temporary file is still
  // removed.
  EXPECT_EQ(pclose(pipe), 0) << "the reference decoder failed";
  std::remove(path.c_str());
  return outputs;
}

// The table's rows and a fixed set of generated byte strings, drawn mostly from the bytes where
// the forms' boundaries lie, decode as the reference decodes them.
TEST(Utf8TextReferenceTest, DecodesAsAnIndependentDecoderDoes) {
  std::vector<std::string> inputs;
  for (const Utf8Row& row : utf8Rows()) {
    inputs.push_back(row.bytes);
  }
  // Includes both sides of the second-byte limits: 9F and A0 divide the valid from the invalid
  // after E0 and ED, and 8F and 90 do so after F0 and F4.
  constexpr unsigned char kBoundaries[] = {
      0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1,
      0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFB, 0xFC, 0xFE, 0xFF};
  // The seed is fixed and the standard defines this generator's output, so each run tests the same
  // strings and a failure can be repeated.
  std::mt19937 random(20240115);
  for (int count = 0; count < 20000; ++count) {
    std::string bytes;
    const int length = static_cast<int>(random() % 9);
    for (int i = 0; i < length; ++i) {
      // About three bytes in four come from the boundary list and the rest from the full range, in
      // strings of 0 to 8 bytes.
      bytes += static_cast<char>(random() % 4 != 0 ? kBoundaries[random() % sizeof kBoundaries]
                                                   : random() % 256);
    }
    inputs.push_back(bytes);
  }

  const std::vector<std::string> expected = decodedByPython(inputs);
  // Must be fatal, because the loop below indexes both vectors with the same position.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(toHex(decodeUtf8Lossy(inputs[i])), expected[i]) << "input " << toHex(inputs[i]);
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp
