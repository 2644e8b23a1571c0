/*
 * Drives a TerminationController with a scripted delegate and counts how often its end callback
 * runs. A request asks shouldTerminate first; a grant leads to willTerminate and then the end,
 * while a later answer leaves the controller waiting for a reply. The delegate's hooks call back
 * into the controller in the middle of a request, so the tests also pin down re-entrant calls and
 * replies that come before the answer they belong to.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/termination_controller.h"
#include "tests/fakes/scripted_delegate.h"

namespace KELVORAN_Timestamp {
namespace {

using fakes::ScriptedDelegate;

class TerminationControllerTest : public ::testing::Test {
 protected:
  ScriptedDelegate delegate;
  int ends = 0;
  // Declared last because it is built on delegate and its callback writes ends, so both must exist
  // before it and outlive it.
  TerminationController controller{delegate, [this] { ++ends; }};
};

TEST_F(TerminationControllerTest, ARequestGrantedAtOnceEndsOnceAfterWillTerminate) {
  delegate.duringWill = [this] { controller.terminate(); };  // as quit() does from there
  controller.terminate();

  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(controller.isEnding());

  controller.terminate();
  // Once ending, neither a new request nor a late YES may ask the delegate again or run the
  // callback a second time.
  controller.replyToApplicationShouldTerminate(true);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(delegate.calls.size(), 2u);
}

TEST_F(TerminationControllerTest, ALaterAnswerWaitsForTheReply) {
  struct Row {
    const char* name;
    bool reply;
    int ends;
  };
  const Row rows[] = {{"granted", true, 1}, {"refused", false, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own pair, because a granted controller stays ending and would ignore the
    // next row's request.
    ScriptedDelegate scripted;
    scripted.answer = TerminateReply::later;
    int ended = 0;
    TerminationController subject(scripted, [&ended] { ++ended; });

    subject.terminate();
    EXPECT_TRUE(subject.isWaitingForReply());
    EXPECT_EQ(ended, 0);

    subject.replyToApplicationShouldTerminate(row.reply);
    EXPECT_EQ(ended, row.ends);
    EXPECT_EQ(subject.isEnding(), row.reply);
  }
}

TEST_F(TerminationControllerTest, ANegativeReplyGivenBeforeLaterKeepsTheApplicationRunning) {
  delegate.answer = TerminateReply::later;
  // The NO arrives before shouldTerminate has returned later, so the controller must remember it;
  // otherwise it would wait for a reply that has already been given.
  delegate.duringShould = [this] { controller.replyToApplicationShouldTerminate(false); };
  controller.terminate();

  EXPECT_FALSE(controller.isWaitingForReply());
  EXPECT_FALSE(controller.isEnding());
  EXPECT_EQ(ends, 0);

  // A YES with nothing waiting is harmless; the next request asks the delegate again.
  controller.replyToApplicationShouldTerminate(true);
  EXPECT_EQ(ends, 0);
  delegate.answer = TerminateReply::now;
  // Without this the hook would answer NO again during the second request.
  delegate.duringShould = nullptr;
  controller.terminate();
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(delegate.calls,
            (std::vector<std::string>{"shouldTerminate", "shouldTerminate", "willTerminate"}));
}

TEST_F(TerminationControllerTest, APositiveReplyGivenWhileDecidingCountsForThatRequest) {
  delegate.answer = TerminateReply::now;
  delegate.duringShould = [this] { controller.replyToApplicationShouldTerminate(true); };
  controller.terminate();

  EXPECT_EQ(ends, 1);
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
}

TEST_F(TerminationControllerTest, CancelKeepsRunning) {
  delegate.answer = TerminateReply::cancel;
  controller.terminate();
  EXPECT_EQ(ends, 0);
  EXPECT_FALSE(controller.isWaitingForReply());
}

}  // namespace
}  // namespace KELVORAN_Timestamp
