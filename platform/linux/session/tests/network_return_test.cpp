// When the network's return starts the resending walk: a delegate on fakes, its requests through
// the walks' watch, NetworkManager's state told by the test and the delay run on a fake timer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/session/network_return.h"
#include "rules/unsent_key.h"
#include "shell/app_delegate.h"
#include "tests/fakes/delegate_fixture.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/log_capture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

using namespace std::chrono_literals;

// Connectivity states and fake time are fed to a NetworkReturn, and the resending walks that
// follow are counted. A rise draws a delay, which runs on the fake timers and ends in the
// delegate's networkDidReturn(); the delegate sends through the same ResendWalks that
// NetworkReturn was given, which is how a new rise can wait for a walk under way. Results come
// from three places: the log for walks started, the fake session for stamps sent, and the fake
// defaults for entries still kept. A script has to advance the timers and answer the requests
// itself.
constexpr std::uint32_t kDisconnected = 20;
// The one state that the rows take for a return of the network; 20, 40, 50 and 60 all count as
// below it.
constexpr std::uint32_t kConnectedGlobal = 70;
// Fixed in place of a random delay, so that a row can stop at 6999 ms and then step onto 7000.
constexpr auto kDelay = 7000ms;
// walks() compares whole lines with this text, so a reworded message, or one space fewer before
// "at", shows up as no walks at all.
const std::string kReasonLine =
    "Network connected again, resending the unsent stamps  at networkDidReturn()";

// The session's delivery thread, with the steps of the network's return held back while
// `holding`, until release(): the moment between the main thread's look and the walk's start.
class HeldDelivery final : public DeliveryQueue {
 public:
  explicit HeldDelivery(DeliveryQueue& delivery) : delivery(delivery) {}

  void async(std::function<void()> step) override {
    if (holding) {
      held.push_back(std::move(step));
    } else {
      delivery.async(std::move(step));
    }
  }
  void release() {
    holding = false;
    for (std::function<void()>& step : std::exchange(held, {})) {
      delivery.async(std::move(step));
    }
  }

  bool holding = false;

 private:
  DeliveryQueue& delivery;
  std::vector<std::function<void()>> held;
};

// Stored under unsentKey(stamp, time) with the time as its value: {leaving, "20240114181500"}
// becomes the key 終了時の打刻_20240114181500 with the value 20240114181500.
struct KeptEntry {
  Stamp stamp;
  std::string time;
};

class NetworkReturnFixture {
 public:
  explicit NetworkReturnFixture(const std::vector<KeptEntry>& kept) {
    delegate.seirialNumber = "C02TEST123";
    for (const KeptEntry& entry : kept) {
      fakes.defaults.setString(unsentKey(entry.stamp, entry.time), entry.time);
    }
    // Starts below full connectivity, so that the first report of kConnectedGlobal is a rise.
    network.startingState(kDisconnected);
  }

  // With fromOwner false the report stands for a signal sent by a connection that does not own
  // NetworkManager's name.
  void report(std::uint32_t state, bool fromOwner = true) {
    network.stateChanged({state, fromOwner});
  }
  void advance(std::chrono::milliseconds by) { fakes.timers.advance(by); }
  void drain() { fakes.mainQueue.drain(); }
  // Answers every request, those the answers start included, then runs what they queued.
  void answerAll(long status) {
    fakes.session.answerAllWithStatus(status);
    drain();
  }
  void failAll() {
    // The count is read again on each pass, so a request started while an error is handled fails
    // as well.
    while (fakes.session.unanswered() > 0) {
      fakes.session.answerTransportError();
    }
    drain();
  }

  // How many requests carried each stamp time.
  std::map<std::string, int> sentTimes() const {
    std::map<std::string, int> sent;
    for (std::size_t index = 0; index < fakes.session.requestCount(); ++index) {
      const std::string url = fakes.session.request(index).url;
      // For a URL ending in "tim=20240114181500", find() gives the position of the "t" and the 4
      // skips "tim=", leaving the time. Everything to the end is taken, so the time has to be the
      // last parameter.
      sent[url.substr(url.find("tim=") + 4)] += 1;
    }
    return sent;
  }

  // Counts just the walks that the network's return started. A walk begun by a confirmed start of
  // work sends requests too but logs no such line, so a row can have requests and zero walks.
  long walks() const {
    const std::vector<std::string> entries = logs.entries();
    return std::count(entries.begin(), entries.end(), kReasonLine);
  }

  ScopedEnvironment zone{"TZ", "Asia/Tokyo"};
  LogCapture logs;
  FakePlatform fakes;
  HeldDelivery delivery{fakes.session};
  int delaysTaken = 0;
  // The delegate tells its stamps and walks to the network's return alone.
  NetworkReturn network{fakes.timers,
                        fakes.defaults,
                        delivery,
                        fakes.mainQueue,
                        [this] { delegate.networkDidReturn(); },
                        [this] {
                          ++delaysTaken;
                          return kDelay;
                        },
                        [this] { return NetworkWalkSpacing::TimePoint(fakes.timers.elapsed()); }};
  AppDelegate delegate{fakes.platform(network)};
};

struct NetworkRow {
  const char* name;
  std::vector<KeptEntry> kept;
  std::function<void(NetworkReturnFixture&)> script;
  long walks;                          // reason lines logged
  std::map<std::string, int> sent;     // requests per stamp time
  // Written in ascending order because the test sorts what it finds: the 14th comes before the
  // 15th.
  std::vector<std::string> keptAfter;  // stamp times still kept at the end
  // gtest finds this by argument-dependent lookup and prints the name where it would otherwise
  // dump the row's bytes.
  friend void PrintTo(const NetworkRow& row, std::ostream* out) { *out << row.name; }
};

const std::vector<KeptEntry> kTwoKept = {{Stamp::arrival, "20240115083000"},
                                         {Stamp::leaving, "20240114181500"}};

class NetworkReturnTest : public ::testing::TestWithParam<NetworkRow> {};

TEST_P(NetworkReturnTest, StartsOneDelayedWalkWhenTheNetworkRisesWithEntriesKept) {
  const NetworkRow& row = GetParam();
  NetworkReturnFixture fixture(row.kept);

  row.script(fixture);

  EXPECT_EQ(fixture.walks(), row.walks);
  EXPECT_EQ(fixture.sentTimes(), row.sent);
  std::vector<std::string> keptAfter;
  for (const auto& [key, value] : fixture.fakes.defaults.contents()) {
    // An entry without a value is listed as an empty string, so it cannot slip past the
    // comparison.
    keptAfter.push_back(value.value_or(""));
  }
  std::sort(keptAfter.begin(), keptAfter.end());
  EXPECT_EQ(keptAfter, row.keptAfter);
  // No row may end with a delay still running, or a later walk would go uncounted.
  EXPECT_FALSE(fixture.network.walkWaiting());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NetworkReturnTest,
    ::testing::Values(
        NetworkRow{"rise to full connectivity with entries kept: one walk after the delay",
                   kTwoKept,
                   [](NetworkReturnFixture& f) {
                     f.report(kConnectedGlobal);
                     f.advance(kDelay - 1ms);
                     EXPECT_EQ(f.fakes.session.requestCount(), 0u) << "sent before the delay";
                     EXPECT_TRUE(f.network.walkWaiting());
                     f.advance(1ms);
                     EXPECT_EQ(f.fakes.session.callerOf(0), f.fakes.session.deliveryThreadId());
                     f.answerAll(200);
                     EXPECT_EQ(f.delaysTaken, 1);
                   },
                   1,
                   {{"20240115083000", 1}, {"20240114181500", 1}},
                   {}},
        NetworkRow{"rise with nothing kept: no walk",
                   {},
                   [](NetworkReturnFixture& f) {
                     f.report(kConnectedGlobal);
                     EXPECT_FALSE(f.network.walkWaiting());
                     f.advance(60s);
                   },
                   0,
                   {},
                   {}},
        NetworkRow{"states below full connectivity: no walk",
                   kTwoKept,
                   [](NetworkReturnFixture& f) {
                     for (const std::uint32_t state : {40u, 50u, 60u, 20u}) {
                       f.report(state);
                     }
                     f.advance(60s);
                   },
                   0,
                   {},
                   {"20240114181500", "20240115083000"}},
        NetworkRow{"full connectivity at the start is no rise",
                   kTwoKept,
                   [](NetworkReturnFixture& f) {
                     f.network.startingState(kConnectedGlobal);
                     f.report(kConnectedGlobal);
                     f.advance(60s);
                   },
                   0,
                   {},
                   {"20240114181500", "20240115083000"}},
        NetworkRow{"flapping ten times: one walk at a time, each entry once per walk",
                   kTwoKept,
                   [](NetworkReturnFixture& f) {
                     for (int flap = 0; flap < 10; ++flap) {
                       f.report(kDisconnected);
                       f.report(kConnectedGlobal);
                     }
                     f.advance(kDelay);
                     // The walk's requests wait for their answers while the network flaps on.
                     for (int flap = 0; flap < 10; ++flap) {
                       f.report(kDisconnected);
                       f.report(kConnectedGlobal);
                       f.advance(kDelay);
                     }
                     EXPECT_EQ(f.fakes.session.requestCount(), 2u) << "a walk overlapped";
                     // They fail; the rise seen meanwhile is taken up once the walk has ended
                     // and the doubled spacing after a walk that confirmed nothing is over.
                     f.failAll();
                     f.advance(120s + kDelay - 1ms);
                     EXPECT_EQ(f.fakes.session.requestCount(), 2u) << "sent within the spacing";
                     f.advance(1ms);
                     f.answerAll(200);
                     for (int flap = 0; flap < 10; ++flap) {
                       f.report(kDisconnected);
                       f.report(kConnectedGlobal);
                       f.advance(kDelay);
                     }
                   },
                   2,
                   {{"20240115083000", 2}, {"20240114181500", 2}},
                   {}},
        NetworkRow{"the network gone again when the delay ends: no walk",
                   kTwoKept,
                   [](NetworkReturnFixture& f) {
                     f.report(kConnectedGlobal);
                     f.report(kDisconnected);
                     f.advance(kDelay);
                   },
                   0,
                   {},
                   {"20240114181500", "20240115083000"}},
        NetworkRow{"a new start-of-work stamp confirmed during the delay: no delayed walk",
                   {{Stamp::leaving, "20240114181500"}},
                   [](NetworkReturnFixture& f) {
                     f.report(kConnectedGlobal);
                     f.delegate.arrive("", [] {});
                     f.answerAll(200);
                     f.advance(60s);
                   },
                   0,
                   {{"20240115083000", 1}, {"20240114181500", 1}},
                   {}},
        NetworkRow{"a rise while a confirmed start of work's walk is under way waits for it",
                   {{Stamp::leaving, "20240114181500"}},
                   [](NetworkReturnFixture& f) {
                     f.delegate.arrive("", [] {});
                     f.fakes.session.answerStatus(200);
                     f.drain();
                     // Its walk's resend of the kept entry has not been answered yet.
                     f.report(kConnectedGlobal);
                     f.advance(60s);
                     EXPECT_EQ(f.fakes.session.requestCount(), 2u);
                     f.failAll();
                     f.advance(kDelay);
                     f.answerAll(200);
                   },
                   1,
                   {{"20240115083000", 1}, {"20240114181500", 2}},
                   {}},
        NetworkRow{"an end-of-work entry resent on command during the delay keeps the walk",
                   kTwoKept,
                   [](NetworkReturnFixture& f) {
                     f.report(kConnectedGlobal);
                     // The command interface resends an entry from the main thread.
                     f.delegate.leave(unsentKey(Stamp::leaving, "20240114181500"), [] {});
                     f.answerAll(200);
                     f.advance(kDelay);
                     f.answerAll(200);
                   },
                   1,
                   {{"20240115083000", 1}, {"20240114181500", 1}},
                   {}},
        NetworkRow{"a start of work's walk begun between the delay's end and the walk's start",
                   {{Stamp::leaving, "20240114181500"}},
                   [](NetworkReturnFixture& f) {
                     f.report(kConnectedGlobal);
                     f.delivery.holding = true;
                     f.advance(kDelay);
                     // The new stamp's answer starts its walk before the delayed one can start.
                     f.delegate.arrive("", [] {});
                     f.fakes.session.answerStatus(200);
                     f.delivery.release();
                     f.drain();
                     EXPECT_EQ(f.fakes.session.requestCount(), 2u) << "two walks at once";
                     // Its resend fails: the rise is taken up once that walk has ended.
                     f.failAll();
                     f.advance(kDelay);
                     f.answerAll(200);
                   },
                   1,
                   {{"20240115083000", 1}, {"20240114181500", 2}},
                   {}},
        NetworkRow{"a signal from a connection that does not own the name: ignored",
                   kTwoKept,
                   [](NetworkReturnFixture& f) {
                     f.report(kConnectedGlobal, false);
                     f.advance(60s);
                     EXPECT_EQ(f.fakes.session.requestCount(), 0u);
                     // The owner's own rise still is one: the stranger's state was not taken.
                     f.report(kConnectedGlobal);
                     f.advance(kDelay);
                     f.answerAll(200);
                   },
                   1,
                   {{"20240115083000", 1}, {"20240114181500", 1}},
                   {}}),
    RowName());

TEST(NetworkReturnWalkTest, LogsWhyThenWalksWithEachEntrysOwnTimeAndMakesNoStamp) {
  NetworkReturnFixture fixture({{Stamp::leaving, "20240114181500"}});
  fixture.report(kConnectedGlobal);
  fixture.advance(kDelay);

  const std::vector<std::string> entries = fixture.logs.entries();
  ASSERT_GE(entries.size(), 3u);
  // Compared by position, so nothing may be logged before the reason, neither while the fixture is
  // set up nor when the rise is reported.
  EXPECT_EQ(entries[0], kReasonLine);
  EXPECT_EQ(entries[1],
            "retryUnsent： 終了時の打刻_20240114181500 / 20240114181500  at retryUnsent()");
  EXPECT_EQ(entries[2], "retryUnsent -> leave called  at retryUnsent()");
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) { return e.starts_with("Call setUnsent"); }),
            0)
      << "a stamp was made";
  ASSERT_EQ(fixture.fakes.session.requestCount(), 1u);
  EXPECT_NE(fixture.fakes.session.request(0).url.find("stamp/leaving?tim=20240114181500"),
            std::string::npos);
  // A 201 confirms the stamp just as a 200 does, and the kept entry is removed.
  fixture.answerAll(201);
  EXPECT_TRUE(fixture.fakes.defaults.contents().empty());
}

// The storm as it was found: a network that drops and comes back every 2 s for 3 minutes, the
// kept stamps and the service answering 500 to each. Without spacing every rise made a walk.
TEST(NetworkReturnStormTest, ANetworkFlappingForThreeMinutesMakesTwoWalks) {
  std::vector<KeptEntry> kept;
  for (int entry = 0; entry < 50; ++entry) {
    kept.push_back({Stamp::leaving, "202401141800" + std::to_string(10 + entry)});
  }
  NetworkReturnFixture fixture(kept);
  std::vector<std::chrono::milliseconds> walkStarts;
  for (auto flap = 0s; flap < 180s; flap += 2s) {
    fixture.report(kDisconnected);
    fixture.report(kConnectedGlobal);
    for (int second = 0; second < 2; ++second) {
      const long before = fixture.walks();
      fixture.advance(1s);
      if (fixture.walks() > before) {
        walkStarts.push_back(fixture.fakes.timers.elapsed());
      }
      fixture.answerAll(500);
    }
  }
  // The first at its delay after the first rise; the next at its delay after the doubled spacing
  // that follows that fruitless walk (answered within its second); the one after would wait 240 s.
  EXPECT_EQ(walkStarts, (std::vector<std::chrono::milliseconds>{7s, 7s + 120s + kDelay}));
  EXPECT_EQ(fixture.fakes.session.requestCount(), 100u);
  EXPECT_EQ(fixture.fakes.defaults.contents().size(), 50u);
}

using TimePoint = NetworkWalkSpacing::TimePoint;

TimePoint at(std::chrono::milliseconds since) {
  return TimePoint(since);
}

// One walk of the network's, ending at `end`, in which the service confirmed a stamp or not.
void walk(NetworkWalkSpacing& spacing, std::chrono::milliseconds end, bool confirmed) {
  spacing.walkStarted();
  if (confirmed) {
    spacing.stampConfirmed();
  }
  spacing.walkEnded(at(end));
}

struct SpacingRow {
  const char* name;
  std::function<void(NetworkWalkSpacing&)> script;
  std::chrono::milliseconds asked;  // when the next walk would start
  std::chrono::milliseconds wait;   // how long it must wait then
  friend void PrintTo(const SpacingRow& row, std::ostream* out) { *out << row.name; }
};

class NetworkWalkSpacingTest : public ::testing::TestWithParam<SpacingRow> {};

TEST_P(NetworkWalkSpacingTest, WaitsAfterEachWalkDoublingWhileWalksConfirmNothing) {
  const SpacingRow& row = GetParam();
  NetworkWalkSpacing spacing;
  row.script(spacing);
  EXPECT_EQ(spacing.waitFrom(at(row.asked)), row.wait);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NetworkWalkSpacingTest,
    ::testing::Values(SpacingRow{"the first walk starts at once", [](NetworkWalkSpacing&) {}, 0s,
                                 0s},
                      SpacingRow{"a walk 30 s after one that confirmed a stamp waits 30 s more",
                                 [](NetworkWalkSpacing& s) { walk(s, 100s, true); }, 130s, 30s},
                      SpacingRow{"60 s after one that confirmed a stamp: at once",
                                 [](NetworkWalkSpacing& s) { walk(s, 100s, true); }, 160s, 0s},
                      SpacingRow{"after one walk that confirmed nothing: 120 s",
                                 [](NetworkWalkSpacing& s) { walk(s, 100s, false); }, 100s, 120s},
                      SpacingRow{"counted from the walk's end, not its start",
                                 [](NetworkWalkSpacing& s) {
                                   s.walkStarted();
                                   s.walkEnded(at(200s));
                                 },
                                 230s, 90s},
                      SpacingRow{"after three fruitless walks: 480 s",
                                 [](NetworkWalkSpacing& s) {
                                   for (const auto end : {100s, 300s, 600s}) {
                                     walk(s, end, false);
                                   }
                                 },
                                 600s, 480s},
                      SpacingRow{"the doubling stops at 15 minutes",
                                 [](NetworkWalkSpacing& s) {
                                   for (int walks = 0; walks < 100; ++walks) {
                                     walk(s, 1000s * walks, false);
                                   }
                                 },
                                 99000s, 900s},
                      SpacingRow{"a stamp confirmed after fruitless walks brings it back to 60 s",
                                 [](NetworkWalkSpacing& s) {
                                   for (const auto end : {100s, 300s, 600s, 1200s, 2400s}) {
                                     walk(s, end, false);
                                   }
                                   s.stampConfirmed();
                                 },
                                 2400s, 60s},
                      SpacingRow{"after that reset, a fruitless walk doubles from 60 s again",
                                 [](NetworkWalkSpacing& s) {
                                   for (const auto end : {100s, 300s, 600s}) {
                                     walk(s, end, false);
                                   }
                                   s.stampConfirmed();
                                   walk(s, 700s, false);
                                 },
                                 700s, 120s},
                      SpacingRow{"a confirmed stamp keeps the spacing after the walk",
                                 [](NetworkWalkSpacing& s) {
                                   walk(s, 100s, false);
                                   s.stampConfirmed();
                                 },
                                 130s, 30s}),
    RowName());

// The delay the product draws before each walk of the network's return: never none, so that the
// walk never leaves in the moment the network comes back, at most ten seconds, and spread over
// them.
TEST(NetworkReturnDelayTest, TheProductsDelayLiesWithinTenSecondsAndIsNeverNone) {
  auto delay = networkReturnDelay(NetworkReturnTiming{});
  std::vector<std::chrono::milliseconds> drawn;
  for (int draw = 0; draw < 400; ++draw) {
    drawn.push_back(delay());
  }
  const auto [least, most] = std::minmax_element(drawn.begin(), drawn.end());
  EXPECT_GT(*least, 0ms);
  EXPECT_LE(*most, 10000ms);
  // Four hundred even draws all in one half of the ten seconds would be no even draw: the chance
  // is 2^-399.
  EXPECT_LT(*least, 5000ms);
  EXPECT_GT(*most, 5000ms);
}

TEST(RandomDelayTest, StaysWithinItsWindowAndVaries) {
  auto delay = randomDelayUpTo(10000ms);
  std::vector<std::chrono::milliseconds> drawn;
  for (int draw = 0; draw < 200; ++draw) {
    drawn.push_back(delay());
  }
  const auto [least, most] = std::minmax_element(drawn.begin(), drawn.end());
  EXPECT_GT(*least, 0ms);
  EXPECT_LE(*most, 10000ms);
  // Two hundred draws from ten thousand and one values all alike would be a constant.
  EXPECT_NE(*least, *most);
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
