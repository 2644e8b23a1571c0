#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

// Ten thousand stamps made on the main thread while the delivery thread answers them, removes
// confirmed entries, logs refusals through the main queue and walks the store to resend what is
// left. Meant for the ThreadSanitizer build: the store and the log are shared by both threads
// without a lock of the agent's own.
class Stress10000Test : public DelegateTest {
 protected:
  Stress10000Test() { giveSerialNumber(); }
};

constexpr int kStamps = 10000;
// Every resend lists the store, so the log grows with the square of the entries waiting; a couple
// of requests under way keep both threads busy and the store, and with it each listing, short.
constexpr std::size_t kInFlight = 2;

std::string timOf(const std::string& url) {
  const std::size_t at = url.find("?tim=");
  return at == std::string::npos ? std::string() : url.substr(at + 5);
}

bool isLeaving(const std::string& url) {
  return url.find("/stamp/leaving?") != std::string::npos;
}

TEST_F(Stress10000Test, TenThousandStampsAreAllConfirmedWithTheirOwnTimes) {
  std::atomic<bool> producing{true};
  std::atomic<bool> faultsOn{true};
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
      } else if (isLeaving(url) && next % 5 == 0) {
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
    while (inFlight() >= kInFlight) {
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
  for (int i = 0; i < kStamps; ++i) {
    stamp(i);
  }
  // Entries refused so far go out again after one more confirmed start-of-work stamp (an even
  // number stamps a start of work).
  faultsOn.store(false);
  stamp(kStamps);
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
  EXPECT_GT(resends, 0);

  // Every stamp made, by the key it was recorded under, was confirmed with its own time.
  std::set<std::string> keys;
  for (const LogLine& line : logs.lines()) {
    ASSERT_FALSE(line.time.empty()) << "torn line: " << line.message;
    if (line.function == "setUnsent(stamp:)" && line.message.starts_with("setUnset: [")) {
      keys.insert(line.message.substr(11, line.message.size() - 12));
    }
  }
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kStamps + 1));
  for (const std::string& key : keys) {
    const std::string tim = key.substr(key.find('_') + 1);
    const std::string kind = key.starts_with("終了時の打刻_") ? "leaving" : "arrival";
    EXPECT_EQ(1u, confirmedTims[kind].count(tim)) << key;
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
