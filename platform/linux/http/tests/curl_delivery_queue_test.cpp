// The HTTPS session's delivery thread as a queue of steps, which the network's return runs its
// resending walk on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/http/curl_url_session.h"

namespace KELVORAN_Timestamp {
namespace {

class Recorder {
 public:
  void record(std::string what) {
    {
      const std::lock_guard lock(mutex);
      ran.emplace_back(std::move(what), std::this_thread::get_id());
    }
    changed.notify_all();
  }

  // What ran and on which thread, once `count` things have; none at the deadline.
  std::optional<std::vector<std::pair<std::string, std::thread::id>>> waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return ran.size() >= count; })) {
      return std::nullopt;
    }
    return ran;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::thread::id>> ran;
};

TEST(CurlDeliveryQueueTest, StepsRunOnTheThreadOfTheCompletionsInTheOrderQueued) {
  Recorder recorder;
  CurlUrlSession session(std::nullopt);
  UrlRequest request;
  // Fails without leaving the machine: no scheme that libcurl speaks.
  request.url = "kelvoran-none://127.0.0.1/";
  session.dataTask(request, [&](auto, auto, auto) { recorder.record("completion"); });
  ASSERT_TRUE(recorder.waitFor(1));
  session.async([&] { recorder.record("first step"); });
  session.async([&] { recorder.record("second step"); });

  const auto ran = recorder.waitFor(3);
  ASSERT_TRUE(ran);
  ASSERT_EQ(ran->size(), 3u);
  EXPECT_EQ(ran->at(1).first, "first step");
  EXPECT_EQ(ran->at(2).first, "second step");
  EXPECT_NE(ran->at(0).second, std::this_thread::get_id());
  EXPECT_EQ(ran->at(1).second, ran->at(0).second) << "a step left the delivery thread";
  EXPECT_EQ(ran->at(2).second, ran->at(0).second);
}

}  // namespace
}  // namespace KELVORAN_Timestamp
