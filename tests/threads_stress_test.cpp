// Stamps made on the main thread while the delivery thread answers them, removes confirmed
// entries, logs refusals through the main queue and walks the store to resend what is left. Meant
// for the ThreadSanitizer build above all: the store and the log are shared by both threads
// without a lock of the agent's own.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

struct StressRow {
  const char* name;
  int stamps;
  // Requests under way at most. Every resend lists the store, so the log grows with the square of
  // the entries waiting: a few requests under way keep both threads busy and the store, and with
  // it each listing, short.
  std::size_t inFlight;
  // Whether answers also refuse (500 for one attempt in 13), fail in transport (one in 17) and
  // confirm an end-of-work stamp with 201 (one in 5). With refusals, one last start of work, with
  // every answer confirming, resends what was refused; without, every answer is 200.
  bool mixedAnswers;
  friend void PrintTo(const StressRow& row, std::ostream* out) { *out << row.name; }
};

using ThreadsStressTest = DelegateRowsTest<StressRow>;

std::string timOf(const std::string& url) {
  const std::size_t at = url.find("?tim=");
  return at == std::string::npos ? std::string() : url.substr(at + 5);
}

bool isLeaving(const std::string& url) {
  return url.find("/stamp/leaving?") != std::string::npos;
}

TEST_P(ThreadsStressTest, EveryStampIsConfirmedWithItsOwnTime) {
  const StressRow& row = GetParam();
  giveSerialNumber();
  std::atomic<bool> producing{true};
  std::atomic<bool> faultsOn{row.mixedAnswers};
  std::atomic<int> completions{0};
  // Written by the answering thread only, read once it has been joined.
  std::vector<long> answered;  // status per attempt, 0 for a transport error

  std::thread answerer([&] {
    std::size_t next = 0;
    // A completion has returned, with its resends started, before answer() returns, so once
    // production has stopped no attempt can come after the last one is seen answered.
    while (producing.load() || next < fakes.session.requestCount()) {
      if (next >= fakes.session.requestCount()) {
        std::this_thread::yield();
        continue;
      }
      // Answers go oldest first, so this answer is attempt `next`'s.
      const std::string url = fakes.session.request(next).url;
      long status = 200;
      if (faultsOn.load() && next % 13 == 5) {
        status = 500;
      } else if (faultsOn.load() && next % 17 == 3) {
        status = 0;
      } else if (row.mixedAnswers && isLeaving(url) && next % 5 == 0) {
        status = 201;
      }
      if (status == 0) {
        fakes.session.answerTransportError();
      } else {
        fakes.session.answerStatus(status, "answer " + std::to_string(next));
      }
      answered.push_back(status);
      ++next;
    }
  });

  // Attempts whose answer has not begun: the fake session keeps the count as answers are taken.
  const auto inFlight = [&] { return fakes.session.unanswered(); };
  const auto stamp = [&](int i) {
    while (inFlight() >= row.inFlight) {
      fakes.mainQueue.drain();
      std::this_thread::yield();
    }
    fakes.clock.set(fakes.clock.now() + std::chrono::seconds(1));
    auto completion = [&completions] { completions.fetch_add(1); };
    if (i % 2 == 0) {
      delegate.arrive("", completion);
    } else {
      delegate.leave("", completion);
    }
    fakes.mainQueue.drain();
  };
  for (int i = 0; i < row.stamps; ++i) {
    stamp(i);
  }
  int stampsMade = row.stamps;
  if (row.mixedAnswers) {
    // Entries refused so far go out again after one more confirmed start-of-work stamp (an even
    // number stamps a start of work).
    faultsOn.store(false);
    stamp(stampsMade++);
  }
  producing.store(false);
  while (inFlight() > 0) {
    fakes.mainQueue.drain();
    std::this_thread::yield();
  }
  answerer.join();
  fakes.mainQueue.drain();

  EXPECT_TRUE(fakes.defaults.contents().empty()) << "every stamp was confirmed and removed";

  // Each stamp's own first request comes from the main thread; resends from the delivery thread.
  const std::thread::id mainThread = std::this_thread::get_id();
  ASSERT_EQ(answered.size(), fakes.session.requestCount());
  EXPECT_EQ(0u, fakes.session.unanswered());
  std::map<std::string, std::set<std::string>> confirmedTims;  // kind -> tims
  int ownConfirmed = 0;
  int resends = 0;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    const std::string url = fakes.session.request(i).url;
    const bool leaving = isLeaving(url);
    const bool confirmed = answered[i] == 200 || (leaving && answered[i] == 201);
    if (confirmed) {
      confirmedTims[leaving ? "leaving" : "arrival"].insert(timOf(url));
    }
    if (fakes.session.callerOf(i) == mainThread) {
      ownConfirmed += confirmed ? 1 : 0;
    } else {
      ++resends;
    }
  }
  // A new stamp whose entry a resend confirmed between its write and its read sends nothing and
  // runs its completion for that confirmation.
  int confirmedBeforeSent = 0;
  for (const LogLine& line : logs.lines()) {
    confirmedBeforeSent +=
        line.message.starts_with("The unsent entry is no longer stored, so the stamp was not sent:")
            ? 1
            : 0;
  }
  EXPECT_EQ(ownConfirmed + confirmedBeforeSent, completions.load())
      << "one completion per stamp confirmed at once";
  if (row.mixedAnswers) {
    // Refused entries wait in the store until a confirmed start of work resends them. Without
    // refusals a resend is a matter of timing (an entry still under way when a start of work is
    // confirmed), so nothing is asserted of their number.
    EXPECT_GT(resends, 0);
  } else {
    EXPECT_EQ(completions.load(), row.stamps) << "every answer confirms";
  }

  // Every stamp made, by the key it was recorded under, was confirmed with its own time.
  std::set<std::string> keys;
  for (const LogLine& line : logs.lines()) {
    ASSERT_FALSE(line.time.empty()) << "torn line: " << line.message;
    if (line.function == "setUnsent(stamp:)" && line.message.starts_with("setUnset: [")) {
      keys.insert(line.message.substr(11, line.message.size() - 12));
    }
  }
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(stampsMade));
  for (const std::string& key : keys) {
    const std::string tim = key.substr(key.find('_') + 1);
    const std::string kind = key.starts_with("終了時の打刻_") ? "leaving" : "arrival";
    EXPECT_EQ(1u, confirmedTims[kind].count(tim)) << key;
  }
}

// The short run belongs to every unit run; the long one, half a minute under either sanitizer, is
// discovered apart with a longer time-out (tests/CMakeLists.txt selects it by its name).
INSTANTIATE_TEST_SUITE_P(
    Rows, ThreadsStressTest,
    ::testing::Values(StressRow{"150 stamps, four under way, every answer 200", 150, 4, false},
                      StressRow{"10000 stamps, two under way, refusals and transport errors", 10000,
                                2, true}),
    RowName());

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
