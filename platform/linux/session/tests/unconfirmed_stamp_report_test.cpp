/*
 * Checks how a stamp's answer becomes a line on standard error. The parameterised half feeds a
 * response or a transport error through stampOutcome() into unconfirmedStampLine() and compares
 * the text, or its absence. The fixture half drives an UnconfirmedStampReport by hand in the order
 * a session would: stampSent(), then stampAnswered() or sessionEndBoundReached(), with a callback
 * collecting the lines. Order matters there, because the report remembers which stamps still wait
 * and which were already reported as cut short.
 */
#include "platform/linux/session/unconfirmed_stamp_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "rules/answer_rules.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/log_capture.h"

namespace KELVORAN_Timestamp {
namespace {

using fakes::kConfirmedOutcome;
using fakes::kNotReceivedOutcome;
using fakes::kRefused500Outcome;
using fakes::LogCapture;

struct LineRow {
  const char* name;
  Stamp stamp;
  // No row sets both this and `error`; a row with neither stands for an answer of which nothing is
  // known.
  std::optional<UrlResponse> response;
  std::optional<UrlError> error;
  // None means the stamp counts as confirmed and no line may be written at all, which differs from
  // an empty line.
  std::optional<std::string> expected;
};

// ctest names the rows; GoogleTest would otherwise print each row's bytes.
void PrintTo(const LineRow& row, std::ostream* out) {
  *out << row.name;
}

class UnconfirmedStampLineTest : public ::testing::TestWithParam<LineRow> {};

TEST_P(UnconfirmedStampLineTest, SaysWhichStampAndWhy) {
  const LineRow& row = GetParam();
  // A body exists only where a response does, so the rows without a response reach stampOutcome()
  // with neither.
  const std::optional<std::string> body =
      row.response ? std::optional<std::string>("{}") : std::nullopt;
  EXPECT_EQ(unconfirmedStampLine(row.stamp, "20250401180312",
                                 stampOutcome(row.stamp, body, row.response, row.error)),
            row.expected);
}

// Status 201 confirms a leaving stamp but not an arrival, so the kind has to reach stampOutcome().
// In the long-message row the reason limit is 200 bytes: after 199 letters the next character
// takes three more, 202 in all, so it is dropped whole and the line ends at 199. In the escapes
// row a backslash already in the message is doubled, which keeps a literal \x00 distinct from an
// escaped byte.
INSTANTIATE_TEST_SUITE_P(
    Rows, UnconfirmedStampLineTest,
    ::testing::Values(
        LineRow{"ArrivalConfirmed", Stamp::arrival, UrlResponse{true, 200}, std::nullopt,
                std::nullopt},
        LineRow{"LeavingConfirmedWith201", Stamp::leaving, UrlResponse{true, 201}, std::nullopt,
                std::nullopt},
        LineRow{"ArrivalRefusedWith201", Stamp::arrival, UrlResponse{true, 201}, std::nullopt,
                "kelvoran-timestamp: start-of-work stamp 20250401180312 not confirmed: HTTP 201"},
        LineRow{"LeavingRefused", Stamp::leaving, UrlResponse{true, 500}, std::nullopt,
                "kelvoran-timestamp: end-of-work stamp 20250401180312 not confirmed: HTTP 500"},
        LineRow{"NoAnswer", Stamp::leaving, std::nullopt,
                UrlError{"libcurl", 7, "Couldn't connect to server"},
                "kelvoran-timestamp: end-of-work stamp 20250401180312 not confirmed: Couldn't "
                "connect to server"},
        LineRow{"AMessageOnSeveralLinesStaysOnOne", Stamp::arrival, std::nullopt,
                UrlError{"libcurl", 60, "SSL certificate problem:\nunable to get issuer"},
                "kelvoran-timestamp: start-of-work stamp 20250401180312 not confirmed: SSL "
                "certificate problem:\\nunable to get issuer"},
        LineRow{"EscapesAndBackslashesShownAsInTheLog", Stamp::leaving, std::nullopt,
                UrlError{"libcurl", 6, "Could not resolve host: \x1b[2J\\x00\r"},
                "kelvoran-timestamp: end-of-work stamp 20250401180312 not confirmed: Could not "
                "resolve host: \\x1b[2J\\\\x00\\r"},
        LineRow{"ALongMessageIsCutBetweenTwoCharacters", Stamp::arrival, std::nullopt,
                UrlError{"libcurl", 7, std::string(199, 'a') + "打刻" + std::string(50, 'b')},
                "kelvoran-timestamp: start-of-work stamp 20250401180312 not confirmed: " +
                    std::string(199, 'a')},
        LineRow{"AnEmptyMessage", Stamp::leaving, std::nullopt, UrlError{"libcurl", 7, ""},
                "kelvoran-timestamp: end-of-work stamp 20250401180312 not confirmed: no answer"},
        LineRow{"NothingAtAll", Stamp::arrival, std::nullopt, std::nullopt,
                "kelvoran-timestamp: start-of-work stamp 20250401180312 not confirmed: no "
                "answer"}),
    [](const ::testing::TestParamInfo<LineRow>& info) { return std::string(info.param.name); });

class UnconfirmedStampReportTest : public ::testing::Test {
 protected:
  std::mutex mutex;
  std::vector<std::string> written;
  // Declared after `mutex` and `written`, which its callback uses through `this`: they are built
  // before the report and destroyed after it.
  UnconfirmedStampReport report{[this](const std::string& line) {
    std::lock_guard lock(mutex);
    written.push_back(line);
  }};
  LogCapture logs;

  // Returns a copy taken under the lock, so a comparison never reads the vector while the callback
  // appends to it.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return written;
  }

  // The last field is the unsent key, the kind's raw value, an underscore and the time;
  // sessionEndBoundReached() puts it between brackets in its log entry.
  static SentStamp stamp(Stamp kind, const std::string& time) {
    return {kind, time, 0, std::string(rawValue(kind)) + "_" + time};
  }
};

TEST_F(UnconfirmedStampReportTest, OneLinePerStampNotConfirmed) {
  const SentStamp arrival = stamp(Stamp::arrival, "20250401090000");
  const SentStamp refused = stamp(Stamp::leaving, "20250401180312");
  const SentStamp lost = stamp(Stamp::leaving, "20250401181500");
  for (const SentStamp& sent : {arrival, refused, lost}) {
    report.stampSent(sent);
  }
  // Lines come out as answers arrive, and a confirmed one leaves none: three answers, two lines.
  report.stampAnswered(arrival, kConfirmedOutcome);
  report.stampAnswered(refused, kRefused500Outcome);
  report.stampAnswered(lost, kNotReceivedOutcome);

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "kelvoran-timestamp: end-of-work stamp 20250401180312 not confirmed: "
                         "HTTP 500",
                         "kelvoran-timestamp: end-of-work stamp 20250401181500 not confirmed: "
                         "Couldn't connect to server"}));
}

// The end of the session stopped waiting: each stamp still without its answer says so, on
// standard error and in the log, once; an answer that comes after that adds no second line.
TEST_F(UnconfirmedStampReportTest, AStampCutShortByTheSessionEndBoundSaysSoOnce) {
  const SentStamp arrival = stamp(Stamp::arrival, "20250401090000");
  const SentStamp leaving = stamp(Stamp::leaving, "20250401180312");
  report.stampSent(arrival);
  report.stampSent(leaving);
  report.stampAnswered(arrival, kConfirmedOutcome);

  // The arrival left the waiting list with its answer, so only the leaving stamp is marked here.
  // The second call finds it marked already and writes nothing.
  report.sessionEndBoundReached();
  report.sessionEndBoundReached();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "kelvoran-timestamp: end-of-work stamp 20250401180312 not confirmed: "
                         "no answer within the session-end bound"}));
  const std::string logged =
      "The session-end bound ended the wait for the answer, so the entry stays: "
      "[終了時の打刻_20250401180312]  at leave(unSentKey:completion:)";
  const std::vector<std::string> entries = logs.entries();
  // Counts whole entries equal to `logged`, so a changed key, wording or operation name fails as
  // surely as a duplicate.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), logged), 1)
      << ::testing::PrintToString(entries);

  // This refusal would normally give an "HTTP 500" line; the mark left by the bound suppresses it,
  // and the count stays at one.
  report.stampAnswered(leaving, kRefused500Outcome);
  EXPECT_EQ(lines().size(), 1U);
}

// One entry sent twice at once (a resend on command beside a walk's): the answer to each copy is
// its own, and a copy sent after the bound was reached still says why it failed.
TEST_F(UnconfirmedStampReportTest, TwoCopiesOfOneStampAreAnsweredOneByOne) {
  const SentStamp leaving = stamp(Stamp::leaving, "20250401180312");
  report.stampSent(leaving);
  report.sessionEndBoundReached();
  // The list now holds two equal stamps, the first marked as cut short and the second not. Each
  // answer removes the first match, so the 500 goes to the marked copy and is silent, while the
  // next answer finds the unmarked one and is written. Matching the last copy first would show
  // "HTTP 500" instead.
  report.stampSent(leaving);
  report.stampAnswered(leaving, kRefused500Outcome);   // the first copy: said already
  report.stampAnswered(leaving, kNotReceivedOutcome);  // the second: not cut short
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "kelvoran-timestamp: end-of-work stamp 20250401180312 not confirmed: "
                         "no answer within the session-end bound",
                         "kelvoran-timestamp: end-of-work stamp 20250401180312 not confirmed: "
                         "Couldn't connect to server"}));
}

}  // namespace
}  // namespace KELVORAN_Timestamp
