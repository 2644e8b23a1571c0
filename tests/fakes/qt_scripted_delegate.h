#pragma once

#include <QCoreApplication>
#include <QThread>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/desktop/qt_application.h"

namespace KELVORAN_Timestamp::fakes {

// How the delegate holds a request: as AppDelegate does (a NO while it decides, the request then
// over for the controller) or by leaving the reply for later.
enum class Hold { denyWhileDeciding, replyLater };

// Answers termination requests from a script (then `now`), replying through the real
// QtApplication as AppDelegate does; records every call and counts those off the GUI thread.
class QtScriptedDelegate final : public ApplicationDelegate {
 public:
  QtScriptedDelegate(QtApplication& application, std::vector<TerminateReply> answers,
                     Hold hold = Hold::denyWhileDeciding)
      : application(application), answers(std::move(answers)), hold(hold) {}

  std::vector<std::string> calls;
  std::function<void()> whenHeld;
  int offGuiThread = 0;

  void applicationDidFinishLaunching() override { calls.push_back("didFinishLaunching"); }

  TerminateReply applicationShouldTerminate() override {
    calls.push_back("shouldTerminate");
    if (QThread::currentThread() != qApp->thread()) {
      ++offGuiThread;
    }
    TerminateReply reply = TerminateReply::now;
    if (!answers.empty()) {
      reply = answers.front();
      answers.erase(answers.begin());
    }
    if (reply == TerminateReply::now) {
      application.replyToApplicationShouldTerminate(true);
    } else if (hold == Hold::denyWhileDeciding) {
      application.replyToApplicationShouldTerminate(false);
    }
    if (reply == TerminateReply::later && whenHeld) {
      application.async(whenHeld);
    }
    return reply;
  }

  void applicationWillTerminate() override { calls.push_back("willTerminate"); }

  // What the answer to the held request's stamp does: the reply, then one more request.
  void releaseHeldRequest() {
    calls.push_back("released");
    application.replyToApplicationShouldTerminate(true);
    application.terminate();
  }

 private:
  QtApplication& application;
  std::vector<TerminateReply> answers;
  Hold hold;
};

}  // namespace KELVORAN_Timestamp::fakes
