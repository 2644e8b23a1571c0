#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KELVORAN_Timestamp {

struct UrlRequest {
  std::string url;
  std::string httpMethod = "POST";  // the one method the agent sends
  std::vector<std::pair<std::string, std::string>> headerFields;
  // Idle limit: connecting, or no byte moving, for this long ends the attempt.
  std::chrono::milliseconds timeoutInterval{60000};
};

struct UrlResponse {
  bool isHttp = true;
  long statusCode = 0;
};

// A transport error: no answer was received.
struct UrlError {
  std::string domain;
  long code = 0;
  std::string message;

  // The message alone.
  std::string localizedDescription() const { return message; }
  // Domain, code and message: Error Domain=<domain> Code=<code> "<message>".
  std::string debugDescription() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + message + "\"";
  }
};

// What one attempt delivers: body bytes or none, a response or none, a transport error or none.
// A completed exchange always delivers a body (possibly empty) and a response, and no error,
// whatever its status code.
using DataTaskCompletion =
    std::function<void(std::optional<std::string> body, std::optional<UrlResponse> response,
                       std::optional<UrlError> error)>;

class UrlSession {
 public:
  UrlSession() = default;
  UrlSession(const UrlSession&) = delete;
  UrlSession& operator=(const UrlSession&) = delete;
  virtual ~UrlSession() = default;

  // Starts one attempt of `request` and returns at once; may be called from any thread. The
  // completion runs at most once, on the session's one delivery thread, where completions run one
  // at a time and never on the main thread; it runs exactly once unless the session is destroyed
  // first, which abandons the attempts still under way without running their completions.
  virtual void dataTask(const UrlRequest& request, DataTaskCompletion completion) = 0;
};

// A blocking pause of the calling thread.
class Sleeper {
 public:
  Sleeper() = default;
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  virtual ~Sleeper() = default;
  // Returns after at least `microseconds`.
  virtual void usleep(std::uint32_t microseconds) = 0;
};

}  // namespace KELVORAN_Timestamp
