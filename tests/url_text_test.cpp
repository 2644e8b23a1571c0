#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/url_text.h"
#include "common/utf8_text.h"

namespace KELVORAN_Timestamp {
namespace {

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
  for (const char c : std::string("<>\"{}|\\^`")) {
    rows.push_back({std::string("character ") + c, kEndpoint + c, false});
  }
  for (const char c : std::string("\t\n\r\x01\x1F\x7F", 6)) {
    rows.push_back(
        {"control character " + std::to_string(static_cast<int>(c)), kEndpoint + c, false});
  }
  rows.push_back({"NUL", kEndpoint + std::string(1, '\0') + "1", false});

  for (const UrlRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isWellFormedUrl(row.text), row.wellFormed) << row.text;
  }
}

TEST(Utf8TextTest, ReplacesEachIllFormedSequenceWithTheReplacementCharacter) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::string r = kReplacement;
  const Row rows[] = {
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
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong three-byte slash", "\xE0\x80\xAF", r + r + r},
      {"encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decodeUtf8Lossy(row.bytes), row.expected);
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp
