#include "platform/linux/session/unconfirmed_stamp_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"
#include "tests/fakes/log_capture.h"

namespace KELVORAN_Timestamp {
namespace {

using fakes::FakeUrlSession;
using fakes::LogCapture;

struct LineRow {
  const char* name;
  Stamp stamp;
  std::optional<UrlResponse> response;
  std::optional<UrlError> error;
  std::optional<std::string> expected;
};

// ctest names the rows; GoogleTest would otherwise print each row's bytes.
void PrintTo(const LineRow& row, std::ostream* out) {
  *out << row.name;
}

class UnconfirmedStampLineTest : public ::testing::TestWithParam<LineRow> {};

TEST_P(UnconfirmedStampLineTest, SaysWhichStampAndWhy) {
  const LineRow& row = GetParam();
  const std::optional<std::string> body =
      row.response ? std::optional<std::string>("{}") : std::nullopt;
  EXPECT_EQ(unconfirmedStampLine(row.stamp, "20250401180312", body, row.response, row.error),
            row.expected);
}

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
        LineRow{"NothingAtAll", Stamp::arrival, std::nullopt, std::nullopt,
                "kelvoran-timestamp: start-of-work stamp 20250401180312 not confirmed: no "
                "answer"}),
    [](const ::testing::TestParamInfo<LineRow>& info) { return std::string(info.param.name); });

class UnconfirmedStampReportTest : public ::testing::Test {
 protected:
  FakeUrlSession session;
  std::mutex mutex;
  std::vector<std::string> written;
  UnconfirmedStampReport report{session, [this](const std::string& line) {
                                  std::lock_guard lock(mutex);
                                  written.push_back(line);
                                }};
  LogCapture logs;

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return written;
  }

  // Sends `url` with the serial number in its header and, on a stamp path, the stamp it carries,
  // as arrive() and leave() do; the number of
  // lines written when its completion runs goes into `linesAtCompletion`.
  void send(const std::string& url, std::vector<std::size_t>* linesAtCompletion) {
    UrlRequest request;
    request.url = url;
    for (const Stamp stamp : {Stamp::arrival, Stamp::leaving}) {
      const std::string path = "/stamp/" + std::string(caseName(stamp)) + "?tim=";
      if (const std::size_t at = url.find(path); at != std::string::npos) {
        const std::string stampTime = url.substr(at + path.size());
        request.stamp =
            StampOnRequest{stamp, stampTime, 0, std::string(rawValue(stamp)) + "_" + stampTime};
      }
    }
    request.httpMethod = "POST";
    request.headerFields = {{"X-OSX-NUMBER", "SERIAL-NEVER-SHOWN"}};
    report.dataTask(request, [this, linesAtCompletion](auto, auto, auto) {
      linesAtCompletion->push_back(lines().size());
    });
  }
};

TEST_F(UnconfirmedStampReportTest, OneLinePerStampNotConfirmedWrittenBeforeTheCompletion) {
  std::vector<std::size_t> linesAtCompletion;
  send("https://h.example/api/osx/v1/stamp/arrival?tim=20250401090000", &linesAtCompletion);
  send("https://h.example/api/osx/v1/stamp/leaving?tim=20250401180312", &linesAtCompletion);
  send("https://h.example/api/osx/v1/stamp/leaving?tim=20250401181500", &linesAtCompletion);
  send("https://h.example/elsewhere", &linesAtCompletion);
  ASSERT_EQ(session.requestCount(), 4U);
  // Passed on unchanged, the serial number's header included.
  ASSERT_EQ(session.request(1).headerFields.size(), 1U);
  EXPECT_EQ(session.request(1).headerFields.front().second, "SERIAL-NEVER-SHOWN");
  EXPECT_EQ(session.request(3).url, "https://h.example/elsewhere");

  session.answerStatus(200);
  session.answerStatus(500);
  session.answerTransportError();
  session.answerStatus(404);

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "kelvoran-timestamp: end-of-work stamp 20250401180312 not confirmed: "
                         "HTTP 500",
                         "kelvoran-timestamp: end-of-work stamp 20250401181500 not confirmed: "
                         "Couldn't connect to server"}));
  EXPECT_EQ(linesAtCompletion, (std::vector<std::size_t>{0, 1, 2, 2}));
  for (const std::string& line : lines()) {
    EXPECT_EQ(line.find("SERIAL-NEVER-SHOWN"), std::string::npos) << line;
  }
}

// The end of the session stopped waiting: each stamp still without its answer says so, on
// standard error and in the log, once; an answer that comes after that adds no second line.
TEST_F(UnconfirmedStampReportTest, AStampCutShortByTheSessionEndBoundSaysSoOnce) {
  std::vector<std::size_t> linesAtCompletion;
  send("https://h.example/api/osx/v1/stamp/arrival?tim=20250401090000", &linesAtCompletion);
  send("https://h.example/api/osx/v1/stamp/leaving?tim=20250401180312", &linesAtCompletion);
  send("https://h.example/elsewhere", &linesAtCompletion);
  session.answerStatus(200);

  report.sessionEndBoundReached();
  report.sessionEndBoundReached();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "kelvoran-timestamp: end-of-work stamp 20250401180312 not confirmed: "
                         "no answer within the session-end bound"}));
  const std::string logged =
      "The session-end bound ended the wait for the answer, so the entry stays: "
      "[終了時の打刻_20250401180312]  at leave(unSentKey:completion:)";
  const std::vector<std::string> entries = logs.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), logged), 1)
      << ::testing::PrintToString(entries);

  session.answerStatus(500);
  session.answerStatus(500);
  EXPECT_EQ(lines().size(), 1U);
  EXPECT_EQ(linesAtCompletion, (std::vector<std::size_t>{0, 1, 1}));
}

}  // namespace
}  // namespace KELVORAN_Timestamp
