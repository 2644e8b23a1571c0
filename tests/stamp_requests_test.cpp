#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

// What the application sees when a termination step ends a held termination: the step's reply and
// its quit, the request granted at once (another reply), the quit of applicationWillTerminate(),
// and the end of the process.
const std::vector<std::string> kTerminationStepEvents{"reply:YES", "terminate", "reply:YES",
                                                      "terminate", "ended"};

class StampRequestsTest : public DelegateTest {
 protected:
  // A stamp without a serial number is not sent, so the tests that check its absence reset it
  // themselves.
  StampRequestsTest() { giveSerialNumber(); }

  // An empty key makes a new stamp; any other key resends that entry. The completion writes into
  // the same list as the application's events, so that one comparison checks the order of both.
  void stamp(Stamp kind, const std::string& key) {
    auto completion = [this] { fakes.application.events.push_back("completion"); };
    if (kind == Stamp::arrival) {
      delegate.arrive(key, completion);
    } else {
      delegate.leave(key, completion);
    }
  }
};

// Each test of this suite runs once for each kind, on fixtures of its own.
class StampRequestsPerKindTest : public StampRequestsTest,
                                 public ::testing::WithParamInterface<Stamp> {};

INSTANTIATE_TEST_SUITE_P(Kinds, StampRequestsPerKindTest,
                         ::testing::Values(Stamp::arrival, Stamp::leaving),
                         [](const ::testing::TestParamInfo<Stamp>& info) {
                           return std::string(caseName(info.param));
                         });

// The fixture's clock stands at 2024-01-15 08:30:00, which gives the text 20240115083000. The same
// text has to appear in the URL and as the entry's value.
TEST_P(StampRequestsPerKindTest, ANewStampRecordsItsEntryAndPostsItsTimeWithTheSerialNumber) {
  const bool leaving = GetParam() == Stamp::leaving;
  stamp(GetParam(), "");

  ASSERT_EQ(fakes.session.requestCount(), 1u);
  const UrlRequest request = fakes.session.request(0);
  EXPECT_EQ(request.url, std::string(kBaseUrl) +
                             (leaving ? "stamp/leaving?tim=" : "stamp/arrival?tim=") +
                             "20240115083000");
  EXPECT_EQ(request.httpMethod, "POST");
  EXPECT_EQ(request.headerFields,
            (std::vector<std::pair<std::string, std::string>>{{"X-OSX-NUMBER", "C02TEST123"}}));
  EXPECT_EQ(request.timeoutInterval, std::chrono::seconds(60));
  EXPECT_EQ(fakes.defaults.string(leaving ? kLeavingKey : kArrivalKey), "20240115083000");
}

// The lines show the path of a new stamp: the entry is written, read back through getUnsent(), and
// the URL is formed from the text that was read. The "Complete" line comes once the request is
// under way and says nothing about the answer.
TEST_F(StampRequestsTest, LogsEachStepOfANewStartOfWorkStampBeforeItsAnswer) {
  stamp(Stamp::arrival, "");

  const std::string key = kArrivalKey;
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "Call: 開始時の打刻 param -> []  at arrive(unSentKey:completion:)",
                          "Call setUnsent： [arrival]  at setUnsent(stamp:)",
                          "setUnset: [" + key + "]  at setUnsent(stamp:)",
                          "setUnset return [" + key + "]  at setUnsent(stamp:)",
                          "Get forKey: [" + key + "]  at arrive(unSentKey:completion:)",
                          "Call getUnsent： [" + key + "]  at getUnsent(forKey:)",
                          "getUnsent： [20240115083000]  at getUnsent(forKey:)",
                          "getUnsent return [" + key + "]  at getUnsent(forKey:)",
                          "Get stampDatetime: [20240115083000]  at arrive(unSentKey:completion:)",
                          "printUnsent： " + key + " / 20240115083000  at printUnsent()",
                          "Arrival Endpoint: [" + std::string(kBaseUrl) +
                              "stamp/arrival?tim=20240115083000]  at arrive(unSentKey:completion:)",
                          "Complete: 開始時の打刻  at arrive(unSentKey:completion:)",
                      }));
}

// Each kind against each status: what stays in the store, whether the completion runs, whether a
// resend walk starts, and whether the termination step runs.
struct StatusRow {
  const char* name;
  Stamp kind;
  long status;
  // Whether this status counts as accepted for this kind. The kinds differ at 201, which confirms
  // an end of work but not a start of work.
  bool confirmed;
  friend void PrintTo(const StatusRow& row, std::ostream* out) { *out << row.name; }
};

using StatusCodeTest = DelegateRowsTest<StatusRow>;

TEST_P(StatusCodeTest, DecidesPerKind) {
  const StatusRow& row = GetParam();
  // An older entry that the test never stamps itself. If a walk starts, it resends this one, which
  // shows as a second request.
  const std::string oldKey = "終了時の打刻_20240110180000";
  giveSerialNumber();
  delegate.lockTerminate = true;  // so that a termination step shows as a reply and a request
  fakes.defaults.setString(oldKey, "20240110180000");
  logs.clear();

  auto completion = [this] { fakes.application.events.push_back("completion"); };
  if (row.kind == Stamp::arrival) {
    delegate.arrive("", completion);
  } else {
    delegate.leave("", completion);
  }
  fakes.session.answerStatus(row.status, "body");

  const std::string key = row.kind == Stamp::arrival ? kArrivalKey : kLeavingKey;
  // A confirmed stamp's entry is removed; a refused one stays stored for a later walk.
  EXPECT_EQ(fakes.defaults.contents().count(key), row.confirmed ? 0u : 1u);
  const bool walked = fakes.session.requestCount() == 2;
  // A walk needs both a confirmation and the start-of-work kind: a confirmed end of work leaves
  // the old entry where it is.
  EXPECT_EQ(walked, row.confirmed && row.kind == Stamp::arrival);
  EXPECT_EQ(count(logged(), "httpResponse.statusCode: [" + std::to_string(row.status) + "]  at " +
                                (row.kind == Stamp::arrival ? "arrive(unSentKey:completion:)"
                                                            : "leave(unSentKey:completion:)")),
            1);

  // The answer has been handled at this point, but its effects on the application are still
  // waiting in the main queue.
  EXPECT_TRUE(fakes.application.events.empty()) << "nothing may run before the main queue";
  fakes.mainQueue.drain();
  std::vector<std::string> expected;
  if (row.confirmed) {
    expected.push_back("completion");
  }
  // The termination step follows an end-of-work answer whatever its status, and comes after the
  // completion if there is one. A start of work never brings it.
  if (row.kind == Stamp::leaving) {
    expected.insert(expected.end(), kTerminationStepEvents.begin(), kTerminationStepEvents.end());
  }
  EXPECT_EQ(fakes.application.events, expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, StatusCodeTest,
                         ::testing::Values(StatusRow{"arrival 200", Stamp::arrival, 200, true},
                                           StatusRow{"arrival 201", Stamp::arrival, 201, false},
                                           StatusRow{"arrival 404", Stamp::arrival, 404, false},
                                           StatusRow{"arrival 500", Stamp::arrival, 500, false},
                                           StatusRow{"leaving 200", Stamp::leaving, 200, true},
                                           StatusRow{"leaving 201", Stamp::leaving, 201, true},
                                           StatusRow{"leaving 404", Stamp::leaving, 404, false},
                                           StatusRow{"leaving 500", Stamp::leaving, 500, false}),
                         RowName());

// The entry has to be gone before the walk begins, or the walk would find the stamp just confirmed
// and send it a second time. The log shows the order: status, removal, success message, body, then
// the walk's lines.
TEST_F(StampRequestsTest, AConfirmedStartOfWorkRemovesItsEntryBeforeLoggingAndResending) {
  fakes.defaults.setString("終了時の打刻_20240110180000", "20240110180000");
  stamp(Stamp::arrival, "");
  logs.clear();
  fakes.session.answerStatus(200, "{\"result\":\"ok\"}");

  const std::vector<std::string> entries = logged();
  const std::string key = kArrivalKey;
  const std::string op = "  at arrive(unSentKey:completion:)";
  ASSERT_GE(entries.size(), 8u);
  EXPECT_EQ(entries[0], "httpResponse.statusCode: [200]" + op);
  EXPECT_EQ(entries[1], "Call removeUnsent： [" + key + "]  at removeUnsent(forKey:)");
  const long removed = indexOf(entries, "removeUnsent： [" + key + "]  at removeUnsent(forKey:)");
  ASSERT_GT(removed, 1);
  EXPECT_EQ(entries[removed + 1], "開始時の打刻に成功しました:{\"result\":\"ok\"}" + op);
  EXPECT_EQ(entries[removed + 2], "{\"result\":\"ok\"}" + op);
  EXPECT_EQ(entries[removed + 3],
            "retryUnsent： 終了時の打刻_20240110180000 / 20240110180000  at retryUnsent()");
  EXPECT_EQ(entries[removed + 4], "retryUnsent -> leave called  at retryUnsent()");

  // The walk never sees the entry just confirmed, only the old one.
  ASSERT_EQ(fakes.session.requestCount(), 2u);
  EXPECT_EQ(fakes.session.request(1).url,
            std::string(kBaseUrl) + "stamp/leaving?tim=20240110180000");
  EXPECT_EQ(count(entries, "retryUnsent -> arrive called  at retryUnsent()"), 0);
}

// One way for an end of work to fail. The function plays the answer into the session, and the
// message is the expected log text without its operation suffix.
struct RefusalRow {
  const char* name;
  std::function<void(FakeUrlSession&)> answer;
  std::string message;
  friend void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.name; }
};

using RefusalTest = DelegateRowsTest<RefusalRow>;

// The failure message is logged from the main queue, not from the delivery thread. It has to be
// queued ahead of the termination step, because that step ends the process and a message behind it
// would be lost.
TEST_P(RefusalTest, QueuesItsMessageBeforeTheTerminationStep) {
  const RefusalRow& row = GetParam();
  giveSerialNumber();
  delegate.lockTerminate = true;
  delegate.leave("", [this] { fakes.application.events.push_back("completion"); });
  logs.clear();

  row.answer(fakes.session);
  const std::string failureLine = row.message + "  at leave(unSentKey:completion:)";
  // The handler lists the store on the delivery thread; the message waits for the main queue.
  EXPECT_EQ(count(logged(), failureLine), 0);
  EXPECT_EQ(count(logged(), std::string("printUnsent： ") + kLeavingKey +
                                " / 20240115083000  at printUnsent()"),
            1);

  fakes.mainQueue.drain();
  const std::vector<std::string> entries = logged();
  const long failure = indexOf(entries, failureLine);
  const long quit = indexOf(entries, "Call quit, so manually terminated  at quit()");
  ASSERT_GE(failure, 0);
  // Both lines are written during the drain, so their positions in the log give the order in which
  // the steps were queued.
  EXPECT_GT(quit, failure);
  EXPECT_EQ(fakes.application.events, kTerminationStepEvents);
  // The failed stamp keeps its entry and can be sent again later.
  EXPECT_EQ(fakes.defaults.contents().count(kLeavingKey), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusalTest,
    ::testing::Values(
        RefusalRow{"refused", [](FakeUrlSession& s) { s.answerStatus(503, "maintenance"); },
                   "終了時の打刻に失敗しました:maintenance"},
        RefusalRow{"transport error", [](FakeUrlSession& s) { s.answerTransportError(); },
                   "サーバに接続ができなかったため、終了時の打刻を実行できませんでした:Error "
                   "Domain=libcurl "
                   "Code=7 \"Couldn't connect to server\""},
        RefusalRow{"refused with a body that forges a line",
                   [](FakeUrlSession& s) {
                     s.answerStatus(500, "down\n2027/01/01 09:00:00 - forged\x1b[0m");
                   },
                   "終了時の打刻に失敗しました:down\\n2027/01/01 09:00:00 - forged\\x1b[0m"},
        RefusalRow{"transport error whose message holds a line feed",
                   [](FakeUrlSession& s) {
                     s.answerTransportError({"libcurl", 60, "SSL certificate problem:\nbad"});
                   },
                   "サーバに接続ができなかったため、終了時の打刻を実行できませんでした:Error "
                   "Domain=libcurl Code=60 \"SSL certificate problem:\\nbad\""},
        RefusalRow{"no body",
                   [](FakeUrlSession& s) {
                     s.answer(std::nullopt, UrlResponse{true, 200}, std::nullopt);
                   },
                   "サーバに接続ができなかったため、終了時の打刻を実行できませんでした:nil"},
        RefusalRow{"not http",
                   [](FakeUrlSession& s) {
                     s.answer("", UrlResponse{false, 0}, std::nullopt);
                   },
                   "サーバに接続ができなかったため、終了時の打刻を実行できませんでした:nil"},
        RefusalRow{"no response",
                   [](FakeUrlSession& s) { s.answer("", std::nullopt, std::nullopt); },
                   "サーバに接続ができなかったため、終了時の打刻を実行できませんでした:nil"}),
    RowName());

// lockTerminate is not set here, so the completion is the sole event and the agent goes on
// running.
TEST_F(StampRequestsTest, AnEndOfWorkAnswerWhileNotTerminatingLeavesTheAgentRunning) {
  stamp(Stamp::leaving, "");
  fakes.session.answerStatus(200, "ok");
  fakes.mainQueue.drain();

  EXPECT_EQ(fakes.application.events, std::vector<std::string>{"completion"});
  EXPECT_FALSE(fakes.application.ended());
}

// The completion has to come first because the termination step finishes with the end of the
// process. The 201 with an empty body is still a confirmation, since an empty body differs from a
// missing one.
TEST_F(StampRequestsTest, AConfirmedEndOfWorkQueuesTheCompletionBeforeTheTerminationStep) {
  delegate.lockTerminate = true;
  stamp(Stamp::leaving, "");
  fakes.session.answerStatus(201, "");
  fakes.mainQueue.drain();

  std::vector<std::string> expected{"completion"};
  expected.insert(expected.end(), kTerminationStepEvents.begin(), kTerminationStepEvents.end());
  EXPECT_EQ(fakes.application.events, expected);
}

// The time comes from the stored value and not from the clock, and setUnsent() is not called, so
// the store still holds one entry afterwards.
TEST_F(StampRequestsTest, AStoredKeyResendsItsOwnTimeWithoutANewEntry) {
  fakes.defaults.setString("開始時の打刻_20231224090000", "20231224090000");
  stamp(Stamp::arrival, "開始時の打刻_20231224090000");

  ASSERT_EQ(fakes.session.requestCount(), 1u);
  EXPECT_EQ(fakes.session.request(0).url,
            std::string(kBaseUrl) + "stamp/arrival?tim=20231224090000");
  EXPECT_EQ(fakes.defaults.contents().size(), 1u);
  EXPECT_EQ(count(logged(), "Call setUnsent： [arrival]  at setUnsent(stamp:)"), 0);
  EXPECT_EQ(logged().front(),
            "Call: 開始時の打刻 param -> [開始時の打刻_20231224090000]  at "
            "arrive(unSentKey:completion:)");
}

// A walk follows the confirmation of a new start of work, not that of a resent one. Otherwise the
// resends of a walk could start further walks.
TEST_F(StampRequestsTest, AConfirmedResentStartOfWorkStartsNoWalk) {
  fakes.defaults.setString("開始時の打刻_20231224090000", "20231224090000");
  fakes.defaults.setString("終了時の打刻_20231224180000", "20231224180000");
  stamp(Stamp::arrival, "開始時の打刻_20231224090000");
  fakes.session.answerStatus(200, "ok");

  EXPECT_EQ(fakes.session.requestCount(), 1u);
  EXPECT_EQ(fakes.defaults.contents().count("開始時の打刻_20231224090000"), 0u);
  EXPECT_EQ(fakes.defaults.contents().count("終了時の打刻_20231224180000"), 1u);
}

// A given key whose entry has gone sends nothing: when this agent saw the confirmation that
// removed it (an earlier resend of the same entry), the caller is told of that confirmation;
// otherwise nothing says the service has the stamp, and the caller hears nothing. One that is
// there without text, or with empty text, still goes out with the empty time it reads.
struct GivenKeyRow {
  const char* name;
  Stamp kind;
  // Prepares the store right before the call under test, after any earlier confirmed resend has
  // been played through.
  std::function<void(InMemoryDefaultsStore&)> plant;
  bool confirmedEarlier;  // this agent resent the entry and saw it confirmed before the call
  const char* url;        // none: no request
  const char* notSent;    // the log line's text before the key; none: sent
  int completions;
  // The application events expected once the main queue is drained. The completions are counted
  // separately and do not appear among them.
  std::vector<std::string> afterDrain;
  friend void PrintTo(const GivenKeyRow& row, std::ostream* out) { *out << row.name; }
};

// Both keys carry a time in the year 2000, so they cannot coincide with an entry made at the
// fixture's clock time.
constexpr const char* kGoneLeavingKey = "終了時の打刻_20000101000000";
constexpr const char* kGoneArrivalKey = "開始時の打刻_20000101000000";
// Logged when the agent itself saw the confirmation that removed the entry; kCouldNotBeRead is the
// text for an entry that is missing without one.
constexpr const char* kNoLongerStored =
    "The unsent entry is no longer stored, so the stamp was not sent: [";
constexpr const char* kCouldNotBeRead =
    "The unsent entry could not be read, so the stamp was not sent: [";

using GivenKeyTest = DelegateRowsTest<GivenKeyRow>;

TEST_P(GivenKeyTest, SendsNothingOnceItsEntryIsGoneAndCompletesOnlyOnAConfirmationItSaw) {
  const GivenKeyRow& row = GetParam();
  giveSerialNumber();
  const bool leaving = row.kind == Stamp::leaving;
  const std::string given = leaving ? kGoneLeavingKey : kGoneArrivalKey;
  const std::string operation =
      leaving ? "leave(unSentKey:completion:)" : "arrive(unSentKey:completion:)";
  int completions = 0;
  const auto send = [&] {
    if (leaving) {
      delegate.leave(given, [&completions] { ++completions; });
    } else {
      delegate.arrive(given, [&completions] { ++completions; });
    }
  };
  // Plays the whole life of the entry first: stored, resent, answered with 200 and removed. The
  // count is then reset so that only the completion of the second call is measured.
  if (row.confirmedEarlier) {
    fakes.defaults.setString(given, "20000101000000");
    send();
    fakes.session.answerStatus(200, "ok");
    fakes.mainQueue.drain();
    ASSERT_TRUE(fakes.defaults.contents().empty());
    completions = 0;
  }
  const std::size_t requestsBefore = fakes.session.requestCount();
  // Set after the earlier resend on purpose: that one ran a termination step of its own, which
  // leaves no events while the lock is off.
  delegate.lockTerminate = true;
  row.plant(fakes.defaults);
  logs.clear();
  send();

  if (row.url == nullptr) {
    EXPECT_EQ(fakes.session.requestCount(), requestsBefore);
    EXPECT_EQ(logged().back(), row.notSent + given + "]  at " + operation);
  } else {
    ASSERT_EQ(fakes.session.requestCount(), requestsBefore + 1);
    EXPECT_EQ(fakes.session.request(requestsBefore).url, std::string(kBaseUrl) + row.url);
    EXPECT_EQ(count(logged(), kNoLongerStored + given + "]  at " + operation), 0);
    EXPECT_EQ(count(logged(), kCouldNotBeRead + given + "]  at " + operation), 0);
    // The refusal keeps the completion from running, so what remains to be seen is the termination
    // step of an end of work.
    fakes.session.answerStatus(500, "");
  }
  fakes.mainQueue.drain();
  EXPECT_EQ(fakes.application.events, row.afterDrain);
  EXPECT_EQ(completions, row.completions);
}

// In the end-of-work rows the termination step is expected whether or not a request went out,
// because a held termination is waiting for it. The completion is expected just in the two rows
// where the agent saw the confirmation.
INSTANTIATE_TEST_SUITE_P(
    Rows, GivenKeyTest,
    ::testing::Values(
        GivenKeyRow{"leaving, no entry and no confirmation seen: the termination step still runs",
                    Stamp::leaving, [](InMemoryDefaultsStore&) {}, false, nullptr, kCouldNotBeRead,
                    0, kTerminationStepEvents},
        GivenKeyRow{"arrival, no entry and no confirmation seen",
                    Stamp::arrival,
                    [](InMemoryDefaultsStore&) {},
                    false,
                    nullptr,
                    kCouldNotBeRead,
                    0,
                    {}},
        GivenKeyRow{"leaving, entry removed by a confirmation the agent saw", Stamp::leaving,
                    [](InMemoryDefaultsStore&) {}, true, nullptr, kNoLongerStored, 1,
                    kTerminationStepEvents},
        GivenKeyRow{"arrival, entry removed by a confirmation the agent saw",
                    Stamp::arrival,
                    [](InMemoryDefaultsStore&) {},
                    true,
                    nullptr,
                    kNoLongerStored,
                    1,
                    {}},
        GivenKeyRow{"leaving, an entry that is not text: refused, only the termination step",
                    Stamp::leaving,
                    [](InMemoryDefaultsStore& store) { store.setNonText(kGoneLeavingKey); }, false,
                    "stamp/leaving?tim=", nullptr, 0, kTerminationStepEvents},
        GivenKeyRow{"arrival, an entry of empty text",
                    Stamp::arrival,
                    [](InMemoryDefaultsStore& store) { store.setString(kGoneArrivalKey, ""); },
                    false,
                    "stamp/arrival?tim=",
                    nullptr,
                    0,
                    {}}),
    RowName());

// A store whose reads fail finds no entry for a new stamp either: nothing is sent, the failure is
// logged, and the caller hears nothing, as for any stamp that did not reach the service.
TEST_P(StampRequestsPerKindTest, ANewStampWhoseEntryCannotBeReadFailsWithoutItsCompletion) {
  const bool leaving = GetParam() == Stamp::leaving;
  delegate.lockTerminate = true;
  // The write still takes place; it is the read back that finds nothing. The log line therefore
  // names the key of the new stamp, as the caller passed none.
  fakes.defaults.readsFail = true;
  int completions = 0;
  if (leaving) {
    delegate.leave("", [&completions] { ++completions; });
  } else {
    delegate.arrive("", [&completions] { ++completions; });
  }
  fakes.mainQueue.drain();

  EXPECT_EQ(fakes.session.requestCount(), 0u);
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(count(logged(),
                  std::string(kCouldNotBeRead) + (leaving ? kLeavingKey : kArrivalKey) + "]  at " +
                      (leaving ? "leave(unSentKey:completion:)" : "arrive(unSentKey:completion:)")),
            1);
  // A termination waiting for the end-of-work stamp still ends.
  EXPECT_EQ(fakes.application.events,
            leaving ? kTerminationStepEvents : std::vector<std::string>{});
}

// Two new stamps of one kind in the same second share one entry; the first one's confirmation can
// remove it between the second one's write and its read.
TEST_P(StampRequestsPerKindTest, ANewStampWhoseSharedEntryItsTwinsConfirmationRemovedSendsNothing) {
  const Stamp kind = GetParam();
  delegate.lockTerminate = true;
  const bool leaving = kind == Stamp::leaving;
  // The numbers tell the two sends apart, so that the final check covers both completions and
  // their order.
  std::vector<int> completed;  // which send's completion ran, in order
  int sends = 0;
  auto send = [&] {
    const int which = ++sends;
    if (leaving) {
      delegate.leave("", [&completed, which] { completed.push_back(which); });
    } else {
      delegate.arrive("", [&completed, which] { completed.push_back(which); });
    }
  };
  send();
  ASSERT_EQ(fakes.session.requestCount(), 1u);
  // Runs inside the second send, after its write and before its read. The first request is
  // answered there, and its confirmation removes the entry that both stamps share.
  fakes.defaults.afterSetString = [this](const std::string&) {
    fakes.defaults.afterSetString = nullptr;
    fakes.session.answerStatus(200, "ok");
  };
  logs.clear();
  // The clock has not moved, so this send writes the same key as the first. It then reads the
  // store and finds nothing left to send.
  send();

  const std::string key = leaving ? kLeavingKey : kArrivalKey;
  EXPECT_EQ(fakes.session.requestCount(), 1u) << "the twin's request is the only one";
  EXPECT_TRUE(fakes.defaults.contents().empty());
  EXPECT_EQ(
      count(logged(),
            "The unsent entry is no longer stored, so the stamp was not sent: [" + key + "]  at " +
                (leaving ? "leave(unSentKey:completion:)" : "arrive(unSentKey:completion:)")),
      1);
  fakes.mainQueue.drain();
  // The twin's termination step ends the agent; the second stamp's own step finds it ending.
  EXPECT_EQ(fakes.application.ended(), leaving);
  // The one confirmation covers both stamps, so both callers hear of it.
  EXPECT_EQ(completed, (std::vector<int>{1, 2}));
}

// A new stamp's request reaches the session only once the write of its entry has returned, and
// not at all when the entry cannot be read back.
struct EntryBeforeRequestRow {
  const char* name;
  // In the WriteLost row this is false and in the ReadsFail row readsFail is true. Either way the
  // stamp finds no text to send, so sent is false in both.
  bool writeLands;  // false: the write returns without the entry in the store
  bool readsFail;
  bool sent;
};

class EntryBeforeRequestTest : public StampRequestsTest,
                               public ::testing::WithParamInterface<EntryBeforeRequestRow> {};

TEST_P(EntryBeforeRequestTest, TheRequestComesOnlyAfterTheEntrysWriteReturned) {
  const EntryBeforeRequestRow& row = GetParam();
  fakes.defaults.readsFail = row.readsFail;
  std::optional<std::size_t> requestsAtWrite;
  fakes.defaults.afterSetString = [&](const std::string& key) {
    requestsAtWrite = fakes.session.requestCount();
    if (!row.writeLands) {
      fakes.defaults.removeObject(key);
    }
  };
  stamp(Stamp::arrival, "");
  fakes.defaults.afterSetString = nullptr;

  ASSERT_TRUE(requestsAtWrite.has_value());
  EXPECT_EQ(*requestsAtWrite, 0u);
  if (row.sent) {
    ASSERT_EQ(fakes.session.requestCount(), 1u);
    EXPECT_EQ(fakes.session.request(0).url,
              std::string(kBaseUrl) + "stamp/arrival?tim=20240115083000");
  } else {
    EXPECT_EQ(fakes.session.requestCount(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EntryBeforeRequestTest,
                         ::testing::Values(EntryBeforeRequestRow{"WrittenAndRead", true, false,
                                                                 true},
                                           EntryBeforeRequestRow{"WriteLost", false, false, false},
                                           EntryBeforeRequestRow{"ReadsFail", true, true, false}),
                         [](const ::testing::TestParamInfo<EntryBeforeRequestRow>& info) {
                           return std::string(info.param.name);
                         });

// The blank in the stored text keeps the URL from being formed. The call stops there with a log
// line that quotes the text, leaves the main queue empty and keeps the entry.
TEST_F(StampRequestsTest, AStoredTextThatFormsNoUrlSendsNothingAndQueuesNoTerminationStep) {
  delegate.lockTerminate = true;
  fakes.defaults.setString("終了時の打刻_broken", "2024 0115");
  stamp(Stamp::leaving, "終了時の打刻_broken");

  EXPECT_EQ(fakes.session.requestCount(), 0u);
  EXPECT_EQ(
      logged().back(),
      "サーバーに送信する打刻情報が取得できなかったため、終了時の打刻を実行できませんでした:2024 "
      "0115  at leave(unSentKey:completion:)");
  EXPECT_EQ(fakes.mainQueue.pending(), 0u);
  EXPECT_EQ(fakes.defaults.contents().count("終了時の打刻_broken"), 1u);
}

// Both new stamps still write their entries, so two are stored although nothing was sent. The end
// of work queues its termination step all the same, while the start of work adds no event and logs
// no "Complete" line.
TEST_F(StampRequestsTest, WithoutASerialNumberNothingGoesOutButTerminationStillCompletes) {
  delegate.seirialNumber.reset();
  delegate.lockTerminate = true;

  stamp(Stamp::arrival, "");
  stamp(Stamp::leaving, "");

  EXPECT_EQ(fakes.session.requestCount(), 0u);
  EXPECT_EQ(fakes.defaults.contents().size(), 2u);
  EXPECT_EQ(count(logged(), std::string("No serial number, so the stamp was not sent: [") +
                                kArrivalKey + "]  at arrive(unSentKey:completion:)"),
            1);
  EXPECT_EQ(count(logged(), "Complete: 開始時の打刻  at arrive(unSentKey:completion:)"), 0);

  fakes.mainQueue.drain();
  EXPECT_EQ(fakes.application.events, kTerminationStepEvents);
}

TEST_F(StampRequestsTest, BodiesAreLoggedWithWhatWouldBreakTheLineEscaped) {
  struct Row {
    const char* name;
    std::string body;
    std::string logged;
  };
  const Row rows[] = {
      {"empty", "", ""},
      {"japanese", "打刻OK", "打刻OK"},
      {"invalid bytes", std::string("ok\xff\xfe!"), "ok\\xff\\xfe!"},
      {"a forged line",
       "ok\n2027/01/01 09:00:00 - 終了時の打刻に成功しました:forged  at "
       "leave(unSentKey:completion:)",
       "ok\\n2027/01/01 09:00:00 - 終了時の打刻に成功しました:forged  at "
       "leave(unSentKey:completion:)"},
      {"escape and NUL", std::string("\x1b[31mred\0", 9), "\\x1b[31mred\\x00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes.defaults.setString("終了時の打刻_1", "1");
    stamp(Stamp::leaving, "終了時の打刻_1");
    logs.clear();
    fakes.session.answerStatus(200, row.body);
    const std::vector<std::string> entries = logged();
    const std::string op = "  at leave(unSentKey:completion:)";
    const long confirmed = indexOf(entries, "終了時の打刻に成功しました:" + row.logged + op);
    EXPECT_GE(confirmed, 0);
    const bool hasNext = confirmed >= 0 && confirmed + 1 < static_cast<long>(entries.size());
    EXPECT_EQ(hasNext ? entries[confirmed + 1] : "(no line after it)", row.logged + op);
  }
}

TEST_F(StampRequestsTest, CompleteIsLoggedBeforeTheAnswer) {
  stamp(Stamp::arrival, "");
  fakes.session.answerStatus(500, "");
  const std::vector<std::string> entries = logged();
  const long complete =
      indexOf(entries, "Complete: 開始時の打刻  at arrive(unSentKey:completion:)");
  const long answer =
      indexOf(entries, "httpResponse.statusCode: [500]  at arrive(unSentKey:completion:)");
  // Both positions have to be found before they are compared: a missing "Complete" line with a
  // negative index would otherwise count as being earlier.
  ASSERT_GE(complete, 0) << "no Complete line";
  ASSERT_GE(answer, 0) << "no status line";
  EXPECT_LT(complete, answer);
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
