#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "diagnostics/log.h"
#include "platform/delivering_url_session.h"

namespace KELVORAN_Timestamp {

// The HTTPS session of the private module (platform/linux/http/http_module.h), loaded by start():
// until then neither the module nor libcurl is in the process. The module is found at `module`
// taken relative to the folder of the running executable (/proc/self/exe; an absolute `module` as
// it is), never through the environment or the current folder, loaded with every symbol bound at
// once and none of them shared, and kept for the rest of the process: libcurl's and the TLS
// library's global state outlive any one session.
//
// A module that cannot be loaded (missing, not a module of this interface, the executable's own
// path unreadable) is said once in the log, and the session then fails every request with a
// transport error and no answer, as the module's session does when libcurl cannot be set up:
// completions and steps still run on one delivery thread of its own.
class ModuleUrlSession final : public DeliveringUrlSession {
 public:
  // Made without loading anything: start() does that, and so does the first request or step.
  ModuleUrlSession(std::filesystem::path module, std::optional<std::filesystem::path> caBundle,
                   LogSink& logSink);
  // Ends the session as the module's ends: transfers still under way are abandoned without their
  // completions. Must not run inside one of its own completions.
  ~ModuleUrlSession() override;

  void dataTask(const UrlRequest& request, DataTaskCompletion completion) override;
  void async(std::function<void()> step) override;
  // Loads the module and starts its session. Once; any thread.
  void start();

 private:
  class Unavailable;

  std::filesystem::path module;
  std::optional<std::filesystem::path> caBundle;  // until start()
  LogSink& logSink;
  std::once_flag starting;
  std::unique_ptr<DeliveringUrlSession> session;
};

}  // namespace KELVORAN_Timestamp
