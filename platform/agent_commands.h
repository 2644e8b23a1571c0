#pragma once

#include <functional>
#include <string>

namespace KELVORAN_Timestamp {

// The agent's operations that a command from outside the process may start, by the names its
// menu and dialogs use. Every call comes on the main thread.
class AgentCommands {
 public:
  virtual ~AgentCommands() = default;

  virtual void arriveNow() = 0;
  virtual void leaveNow() = 0;
  virtual void about() = 0;
  virtual void toSite() = 0;
  virtual void quit() = 0;
  virtual void powerOff() = 0;
  virtual void automaticLaunchManual() = 0;
  virtual void automaticLaunchWithManualSetting(bool manualSetting) = 0;
  // An end-of-work stamp: a new one for the empty key, else the unsent entry under `unSentKey`.
  // `completion` runs on the main queue once the service has confirmed it, and never otherwise.
  virtual void leaveWithUnSentKey(const std::string& unSentKey,
                                  std::function<void()> completion) = 0;
};

}  // namespace KELVORAN_Timestamp
