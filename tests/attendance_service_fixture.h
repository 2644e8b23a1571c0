#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KELVORAN_Timestamp {

// One request as the attendance service received it.
struct RecordedRequest {
  int sequence = 0;
  std::string method;
  std::string path;
  std::string query;
  // In the order received, duplicates included.
  std::vector<std::pair<std::string, std::string>> headers;
  long long bodyLength = 0;
  // The status the service answers or answered with; none when it drops before the status line.
  std::optional<int> status;
  // Body bytes written so far (without the chunks' framing).
  long long bodySent = 0;
  // The whole answer has been written.
  bool answered = false;
  // The connection it came on has ended.
  bool closed = false;

  // The values of every header called `name` (compared without regard to case), in order.
  std::vector<std::string> headerValues(std::string_view name) const;
};

// One scripted answer of the service; see tests/service/README.md for what each field does.
struct ServiceRule {
  std::string path = "*";
  int status = 200;
  std::optional<std::string> body;  // none: the service's default body
  std::vector<std::pair<std::string, std::string>> headers;
  double delaySeconds = 0;
  std::string drop;  // "", "before-status" or "mid-body"
  double slowBodySecondsPerByte = 0;
  bool hold = false;
  std::string stream;        // "", "endless" or "trickle" (one byte every slowBodySecondsPerByte)
  std::optional<int> times;  // none: every matching request
};

// tests/service/attendance_service.py run as a child process: its own temporary state folder,
// a throw-away CA, any free port on 127.0.0.1. The constructor returns once the service listens
// and throws std::runtime_error (with the service's output) when it does not start. Every
// member may be called from any thread, one call at a time.
class AttendanceService {
 public:
  struct Options {
    // The only name in the server certificate; none: 127.0.0.1 and localhost.
    std::optional<std::string> certHost;
  };

  AttendanceService();
  explicit AttendanceService(Options options);
  AttendanceService(const AttendanceService&) = delete;
  AttendanceService& operator=(const AttendanceService&) = delete;
  // Stops the service and removes its state folder.
  ~AttendanceService();

  int port() const { return listeningPort; }
  // The throw-away CA that signed the server certificate.
  std::filesystem::path caBundle() const { return stateDir / "ca.pem"; }
  const std::filesystem::path& stateDirectory() const { return stateDir; }
  // "https://127.0.0.1:<port>" followed by `pathAndQuery`.
  std::string url(std::string_view pathAndQuery) const;

  // The control API; each throws std::runtime_error when the service does not accept the call.
  void script(const ServiceRule& rule);
  void reset();
  // Lets every request held by a "hold" rule be answered.
  void release();
  std::vector<RecordedRequest> requests();

  // Polls requests() until `condition` holds for them; false when `deadline` passes first.
  bool waitForRequests(const std::function<bool(const std::vector<RecordedRequest>&)>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // Ends the service process now; nothing listens on port() afterwards. Safe to call twice.
  void stop();

 private:
  std::string control(const std::string& method, const std::string& name, const std::string& body);
  std::string serviceOutput() const;

  std::filesystem::path stateDir;
  std::optional<std::string> certHost;
  pid_t child = -1;
  // The write end of the child's standard input; the child stops when it closes, so a test
  // process that is killed does not leave its service behind.
  int lifeline = -1;
  int listeningPort = 0;
};

}  // namespace KELVORAN_Timestamp
