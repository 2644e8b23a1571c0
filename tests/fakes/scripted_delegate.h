#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/application.h"

namespace KELVORAN_Timestamp::fakes {

// An application delegate whose answers the test scripts; it records every call the platform
// makes of it ("didFinishLaunching", "shouldTerminate", "willTerminate").
class ScriptedDelegate final : public ApplicationDelegate {
 public:
  // Answered in order; once they are used up, `answer`.
  std::vector<TerminateReply> answers;
  TerminateReply answer = TerminateReply::now;
  std::function<void()> duringShould;  // inside every applicationShouldTerminate()
  std::function<void()> whenHeld;      // inside one that answers `later`, after duringShould
  std::function<void()> duringWill;    // inside applicationWillTerminate()
  std::vector<std::string> calls;

  void applicationDidFinishLaunching() override { calls.push_back("didFinishLaunching"); }

  TerminateReply applicationShouldTerminate() override {
    calls.push_back("shouldTerminate");
    TerminateReply reply = answer;
    if (!answers.empty()) {
      reply = answers.front();
      answers.erase(answers.begin());
    }
    if (duringShould) {
      duringShould();
    }
    if (reply == TerminateReply::later && whenHeld) {
      whenHeld();
    }
    return reply;
  }

  void applicationWillTerminate() override {
    calls.push_back("willTerminate");
    if (duringWill) {
      duringWill();
    }
  }
};

}  // namespace KELVORAN_Timestamp::fakes
