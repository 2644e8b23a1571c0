/*
 * Runs a real CurlUrlSession against an HTTPS service on the same machine, or against bare local
 * sockets where nothing should answer, and checks both ends of each exchange. A request from
 * stampRequest() goes out with a completion from recordInto(), which writes into a shared
 * DeliveryLog that the test thread waits on; sendOne() wraps this for a single attempt. The
 * outcome is then compared with what the service recorded. Environment changes have to be in place
 * before a session is made and stay until it is gone, so the order in which objects are declared
 * matters throughout.
 */
#include "platform/linux/http/curl_url_session.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/attendance_service_fixture.h"

namespace KELVORAN_Timestamp {
namespace {

using namespace std::chrono_literals;

// Bounds the waits of the helpers below, so that a completion that is lost fails the test instead
// of hanging it. It is longer than the longest idle limit used here (25 s), which leaves a wrong
// but finished attempt time to be reported as an outcome.
constexpr auto kDeadline = 30s;
constexpr std::string_view kArrivalPath = "/api/osx/v1/stamp/arrival";
constexpr std::string_view kLeavingPath = "/api/osx/v1/stamp/leaving";
constexpr char kSerial[] = "C02KELVORAN1";
// The project's version, as the build gives it to the agent.
constexpr char kUserAgent[] = "kelvoran-timestamp/" KELVORAN_VERSION;

// The path and `tim` are joined into the URL as they are, without escaping, and one row below
// depends on that to get a space into a URL. `timeout` is the idle limit, not a limit on the whole
// attempt.
UrlRequest stampRequest(const AttendanceService& service, std::string_view path = kArrivalPath,
                        std::string_view tim = "20250401083000",
                        std::chrono::milliseconds timeout = 10s) {
  UrlRequest request;
  request.url = service.url(std::string(path) + "?tim=" + std::string(tim));
  request.httpMethod = "POST";
  request.headerFields = {{"X-OSX-NUMBER", kSerial}};
  request.timeoutInterval = timeout;
  return request;
}

// What one completion was handed, and the thread it ran on. The body is optional so that an empty
// body differs from none: a 204 gives "", a transport error gives nullopt.
struct Outcome {
  std::optional<std::string> body;
  std::optional<UrlResponse> response;
  std::optional<UrlError> error;
  std::thread::id thread;
};

// What the completions delivered, and in which order they began and ended. Shared with the
// completions, so that one arriving after a failed wait finds it still alive.
class DeliveryLog {
 public:
  void begin(const std::string& name) {
    std::lock_guard lock(mutex);
    // Counts the completions that are between begin() and end(). `mostInside` keeps the highest
    // count reached, so two that overlap leave a 2 behind even after both have ended.
    ++inside;
    mostInside = std::max(mostInside, inside);
    events.push_back(name + " begins");
    changed.notify_all();
  }

  void end(const std::string& name, Outcome outcome) {
    std::lock_guard lock(mutex);
    events.push_back(name + " ends");
    // emplace() keeps the first outcome under a name. A completion that ran twice would not show
    // here but in `events`, which gets two entries for each run.
    outcomes.emplace(name, std::move(outcome));
    --inside;
    changed.notify_all();
  }

  // Looks through the whole history, so an event that came before the call counts as well and
  // there is no need to be waiting when it happens.
  bool waitForEvent(const std::string& event) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] {
      return std::find(events.begin(), events.end(), event) != events.end();
    });
  }

  // Counts names, not runs: two completions recorded under the same name count once, so each task
  // of a test needs a name of its own.
  bool waitForOutcomes(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return outcomes.size() >= count; });
  }

  // Returns a copy made under the lock, because the delivery thread may still be adding outcomes.
  // It is nullopt until the completion of that name has ended.
  std::optional<Outcome> outcome(const std::string& name) const {
    std::lock_guard lock(mutex);
    const auto found = outcomes.find(name);
    return found == outcomes.end() ? std::nullopt : std::optional<Outcome>(found->second);
  }

  std::map<std::string, Outcome> allOutcomes() const {
    std::lock_guard lock(mutex);
    return outcomes;
  }

  std::vector<std::string> eventList() const {
    std::lock_guard lock(mutex);
    return events;
  }

  int mostAtOnce() const {
    std::lock_guard lock(mutex);
    return mostInside;
  }

 private:
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Outcome> outcomes;
  std::vector<std::string> events;
  int inside = 0;
  int mostInside = 0;
};

// A completion that records its outcome in `log` under `name`; `during` runs inside it.
DataTaskCompletion recordInto(std::shared_ptr<DeliveryLog> log, std::string name,
                              std::function<void()> during = {}) {
  return [log = std::move(log), name = std::move(name), during = std::move(during)](
             std::optional<std::string> body, std::optional<UrlResponse> response,
             std::optional<UrlError> error) {
    log->begin(name);
    // Runs between begin() and end() and outside the log's lock, so a `during` that blocks still
    // lets the test thread see "begins" and query the log.
    if (during) {
      during();
    }
    log->end(name, Outcome{std::move(body), std::move(response), std::move(error),
                           std::this_thread::get_id()});
  };
}

// One attempt, waited for.
Outcome sendOne(CurlUrlSession& session, const UrlRequest& request) {
  // Throws when no completion comes, since gtest's ASSERT macros cannot be used in a function that
  // returns a value. The exception ends the calling test as a failure.
  auto log = std::make_shared<DeliveryLog>();
  session.dataTask(request, recordInto(log, "only"));
  if (!log->waitForOutcomes(1)) {
    throw std::runtime_error("no completion for " + request.url);
  }
  return *log->outcome("only");
}

// Opened once by one thread, waited for by another.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex);
    // Stays true once set, so a waitOpen() that starts after open() returns at once, and a
    // spurious wake-up does not let a waiter through.
    isOpen = true;
    opened.notify_all();
  }
  bool waitOpen() {
    std::unique_lock lock(mutex);
    return opened.wait_for(lock, kDeadline, [this] { return isOpen; });
  }

 private:
  std::mutex mutex;
  std::condition_variable opened;
  bool isOpen = false;
};

// A TCP port on 127.0.0.1 held for the test: without listening, connecting to it is refused;
// listening, the kernel accepts the connection and nothing ever answers on it.
class LocalPort {
 public:
  explicit LocalPort(bool listening) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port is left at 0, so bind() takes a free one of the kernel's choosing and tests running
    // side by side do not collide. getsockname() then writes the chosen port back into `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 8) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot set up a local port");
    }
    number = ntohs(address.sin_port);
  }
  // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
  // the number had been given to another file.
  LocalPort(const LocalPort&) = delete;
  LocalPort& operator=(const LocalPort&) = delete;
  ~LocalPort() { ::close(fd); }

  int port() const { return number; }

 private:
  int fd;
  int number = 0;
};

// Sets environment variables for the lifetime of the object. Only while no session exists:
// curl reads the proxy variables on its transfer thread.
class EnvironmentOverride {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // The old value is saved at the first set() of a name only. Setting the same name twice
    // therefore still restores what was there before this object, not the value of the first
    // set().
    if (saved.find(name) == saved.end()) {
      const char* old = std::getenv(name.c_str());
      saved.emplace(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    }
    apply(name, value);
  }
  ~EnvironmentOverride() {
    for (const auto& [name, value] : saved) {
      apply(name, value);
    }
  }

 private:
  // nullopt removes the variable, which is not the same as setting it to an empty string. It also
  // lets the destructor restore a variable that did not exist before.
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved;
};

class TemporaryFolder {
 public:
  TemporaryFolder() {
    // mkdtemp() replaces the six X characters in place, so it needs a writable string, and
    // `pattern` holds the real folder name afterwards.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kelvoran-session-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    // The overload with an error code does not report a failed removal by throwing, which in a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// No proxy from the machine's environment, and a home of the test's own, so that whatever the
// session might log stays out of the real user's folders.
class IsolatedEnvironment {
 public:
  IsolatedEnvironment() {
    // HTTP_PROXY in capitals is absent because curl does not read that spelling; of the plain http
    // variable it takes the lower-case one alone.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      environment.set(name, std::nullopt);
    }
    environment.set("HOME", home.path.string());
    environment.set("XDG_STATE_HOME", (home.path / "state").string());
  }

 private:
  // Members are destroyed in reverse order, so `environment` puts HOME and XDG_STATE_HOME back
  // before the folder they pointed to is deleted. The constructor also needs `home` to exist
  // before it sets them.
  TemporaryFolder home;
  EnvironmentOverride environment;
};

class CurlUrlSessionTest : public ::testing::Test {
 protected:
  // Declared before `service` so that the environment is already isolated when the service is made
  // and is restored after it is gone. Sessions are locals of the test bodies, so their lives lie
  // inside both.
  IsolatedEnvironment isolated;
  AttendanceService service;
};

// Header names do not depend on case, so they are compared in lower case. The set also folds
// repeated headers into one, which is why the tests check the number of values separately with
// headerValues().
std::set<std::string> lowerCaseNames(const RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& header : request.headers) {
    std::string name = header.first;
    // The parameter is unsigned char because std::tolower() is undefined for the negative values a
    // plain char can have.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    names.insert(name);
  }
  return names;
}

TEST_F(CurlUrlSessionTest, SendsTheMethodQueryAndHeaderFieldsAndOfItsOwnOnlyTheUserAgent) {
  CurlUrlSession session(service.caBundle());

  const Outcome plain = sendOne(session, stampRequest(service, kArrivalPath, "20250401083000"));
  // The text after << is evaluated only when the assertion fails, which here means that there is
  // an error to describe. The same pattern in the tests below relies on this.
  ASSERT_FALSE(plain.error) << plain.error->debugDescription();
  ASSERT_TRUE(plain.response);
  EXPECT_EQ(200, plain.response->statusCode);

  UrlRequest withMoreFields = stampRequest(service, kLeavingPath, "20250401180000");
  withMoreFields.headerFields.emplace_back("Accept", "application/json");
  // curl takes a header line with nothing after the colon as an order to leave that header out, so
  // an empty value needs its own form to be sent at all.
  withMoreFields.headerFields.emplace_back("X-Empty", "");
  const Outcome more = sendOne(session, withMoreFields);
  ASSERT_FALSE(more.error) << more.error->debugDescription();

  const std::vector<RecordedRequest> requests = service.requests();
  ASSERT_EQ(2u, requests.size());
  {
    SCOPED_TRACE("the agent's request");
    const RecordedRequest& request = requests[0];
    EXPECT_EQ("POST", request.method);
    EXPECT_EQ(kArrivalPath, request.path);
    EXPECT_EQ("tim=20250401083000", request.query);
    EXPECT_EQ(std::vector<std::string>{kSerial}, request.headerValues("X-OSX-NUMBER"));
    EXPECT_EQ(std::vector<std::string>{"0"}, request.headerValues("Content-Length"));
    EXPECT_EQ(std::vector<std::string>{kUserAgent}, request.headerValues("User-Agent"));
    EXPECT_EQ(0, request.bodyLength);
    // Compares the whole set, so a header that curl adds by itself, such as its default Accept,
    // fails the test just as a missing one does.
    EXPECT_EQ((std::set<std::string>{"host", "content-length", "x-osx-number", "user-agent"}),
              lowerCaseNames(request));
  }
  {
    SCOPED_TRACE("fields that curl would otherwise set, and an empty value");
    const RecordedRequest& request = requests[1];
    EXPECT_EQ(kLeavingPath, request.path);
    EXPECT_EQ(std::vector<std::string>{"application/json"}, request.headerValues("Accept"));
    EXPECT_EQ(std::vector<std::string>{""}, request.headerValues("X-Empty"));
    EXPECT_EQ(std::vector<std::string>{kSerial}, request.headerValues("X-OSX-NUMBER"));
    EXPECT_EQ(std::vector<std::string>{kUserAgent}, request.headerValues("User-Agent"));
    EXPECT_EQ((std::set<std::string>{"host", "content-length", "x-osx-number", "user-agent",
                                     "accept", "x-empty"}),
              lowerCaseNames(request));
  }
  EXPECT_NE(std::string::npos, plain.body->find("\"tim\": \"20250401083000\"")) << *plain.body;
}

TEST_F(CurlUrlSessionTest, EveryStatusIsAnAnswerWithItsBody) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Row rows[] = {
      {"200", 200, "{\"result\":\"ok\"}", {}},
      {"200 with an empty body", 200, "", {}},
      {"201", 201, "created", {}},
      {"204 has no content", 204, "", {}},
      {"302 is not followed",
       302,
       "moved",
       {{"Location", service.url(std::string(kLeavingPath) + "?tim=20250401083000")}}},
      {"404", 404, "no such endpoint", {}},
      {"500", 500, "server error", {}},
  };
  CurlUrlSession session(service.caBundle());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.reset();
    ServiceRule rule;
    rule.path = kArrivalPath;
    rule.status = row.status;
    rule.body = row.body;
    rule.headers = row.headers;
    // The rule answers one request. In the 302 row the Location names the leaving path, so a
    // redirect that was followed would show up as a second entry in `paths`.
    rule.times = 1;
    service.script(rule);

    const Outcome outcome = sendOne(session, stampRequest(service));

    EXPECT_FALSE(outcome.error) << outcome.error->debugDescription();
    EXPECT_EQ(std::optional<std::string>(row.body), outcome.body);
    EXPECT_TRUE(outcome.response.has_value());
    // value_or() turns a missing response into a failed comparison instead of a crash, and EXPECT
    // rather than ASSERT lets the remaining rows run.
    EXPECT_TRUE(outcome.response.value_or(UrlResponse{}).isHttp);
    EXPECT_EQ(row.status, outcome.response.value_or(UrlResponse{}).statusCode);
    std::vector<std::string> paths;
    for (const RecordedRequest& request : service.requests()) {
      paths.push_back(request.path);
    }
    EXPECT_EQ(std::vector<std::string>{std::string(kArrivalPath)}, paths);
  }
}

// Where one failing attempt is sent, and what keeps its counterpart alive meanwhile.
struct Attempt {
  std::optional<std::filesystem::path> caBundle;
  UrlRequest request;
  // Holds a LocalPort or a second AttendanceService without naming its type; the shared_ptr still
  // destroys it correctly. It is empty when the row uses the fixture's own service.
  std::shared_ptr<void> keepAlive;
  AttendanceService* observed = nullptr;  // the service whose records the row checks
};

TEST_F(CurlUrlSessionTest, TransportFailuresDeliverAnErrorAlone) {
  struct Row {
    const char* name;
    // A function rather than a finished Attempt, so that sockets, extra services and scripted
    // rules are made when the row runs, after service.reset() has cleared the row before it.
    std::function<Attempt(AttendanceService&)> prepare;
    CURLcode code;
    std::size_t requestsReceived;
  };
  const auto scripted = [](ServiceRule rule, std::chrono::milliseconds timeout = 10s) {
    // Captures by value, because the returned function is called from the loop long after the
    // arguments of `scripted` are gone.
    return [rule, timeout](AttendanceService& service) {
      service.script(rule);
      return Attempt{
          service.caBundle(), stampRequest(service, kArrivalPath, "1", timeout), {}, &service};
    };
  };
  const auto toLocalPort = [](bool listening) {
    return [listening](AttendanceService& service) {
      auto port = std::make_shared<LocalPort>(listening);
      UrlRequest request = stampRequest(service, kArrivalPath, "1", 1000ms);
      request.url = "https://127.0.0.1:" + std::to_string(port->port()) + "/api/osx/v1/";
      return Attempt{service.caBundle(), request, port, &service};
    };
  };
  ServiceRule dropBeforeStatus;
  dropBeforeStatus.drop = "before-status";
  ServiceRule dropMidBody;
  dropMidBody.drop = "mid-body";
  dropMidBody.body = "0123456789";
  ServiceRule slowToAnswer;
  // The answer would come after 3 s and the row's idle limit is 1 s, so the attempt has to end
  // about 2 s before there is anything to receive.
  slowToAnswer.delaySeconds = 3;

  const Row rows[] = {
      {"connection dropped before the status line", scripted(dropBeforeStatus), CURLE_GOT_NOTHING,
       1},
      {"connection dropped in the middle of the body", scripted(dropMidBody), CURLE_PARTIAL_FILE,
       1},
      {"answer delayed past the idle limit", scripted(slowToAnswer, 1000ms),
       CURLE_OPERATION_TIMEDOUT, 1},
      {"TLS handshake never answered", toLocalPort(true), CURLE_OPERATION_TIMEDOUT, 0},
      {"nothing listening", toLocalPort(false), CURLE_COULDNT_CONNECT, 0},
      {"certificate from a CA that is not trusted",
       [](AttendanceService& service) {
         // The request goes to the fixture's service, but the session is given the CA of a second
         // one. The handshake therefore fails before any HTTP is sent, and the service records no
         // request.
         auto other = std::make_shared<AttendanceService>();
         return Attempt{other->caBundle(), stampRequest(service), other, &service};
       },
       CURLE_PEER_FAILED_VERIFICATION, 0},
      {"the system store alone does not know the test CA",
       [](AttendanceService& service) {
         return Attempt{std::nullopt, stampRequest(service), {}, &service};
       },
       CURLE_PEER_FAILED_VERIFICATION, 0},
      {"certificate for another host name",
       [](AttendanceService&) {
         // Here the request goes to the second service and that service's own CA is trusted, so
         // the host name is the one thing left to fail on. The records checked are the second
         // service's too.
         auto other = std::make_shared<AttendanceService>(
             AttendanceService::Options{std::string("other.example")});
         return Attempt{other->caBundle(), stampRequest(*other), other, other.get()};
       },
       CURLE_PEER_FAILED_VERIFICATION, 0},
      {"CA bundle file missing",
       [](AttendanceService& service) {
         return Attempt{
             service.stateDirectory() / "missing.pem", stampRequest(service), {}, &service};
       },
       CURLE_SSL_CACERT_BADFILE, 0},
      {"URL with a space",
       [](AttendanceService& service) {
         return Attempt{
             service.caBundle(), stampRequest(service, kArrivalPath, "2025 0401"), {}, &service};
       },
       CURLE_URL_MALFORMAT, 0},
      {"plain http",
       [](AttendanceService& service) {
         UrlRequest request = stampRequest(service);
         // Replaces the five characters of "https" and leaves the rest of the URL alone, so the
         // host and port are still those of a service that is really listening.
         request.url.replace(0, 5, "http");
         return Attempt{service.caBundle(), request, {}, &service};
       },
       CURLE_UNSUPPORTED_PROTOCOL, 0},
      {"header value with a line break",
       [](AttendanceService& service) {
         UrlRequest request = stampRequest(service);
         // Sent as it is, this value would end its own header line and start a second header. The
         // attempt is expected to fail before anything reaches the service.
         request.headerFields = {{"X-OSX-NUMBER", "C02\r\nX-Injected: 1"}};
         return Attempt{service.caBundle(), request, {}, &service};
       },
       CURLE_BAD_FUNCTION_ARGUMENT, 0},
      {"a method other than POST",
       [](AttendanceService& service) {
         UrlRequest request = stampRequest(service);
         request.httpMethod = "GET";
         return Attempt{service.caBundle(), request, {}, &service};
       },
       CURLE_BAD_FUNCTION_ARGUMENT, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.reset();
    const Attempt attempt = row.prepare(service);
    // A new session for each row, since the CA bundle is fixed when the session is made. It is
    // declared after `attempt`, so it is gone before the socket or service that `keepAlive` holds.
    CurlUrlSession session(attempt.caBundle);

    const Outcome outcome = sendOne(session, attempt.request);

    EXPECT_FALSE(outcome.body);
    EXPECT_FALSE(outcome.response);
    if (!outcome.error) {
      ADD_FAILURE() << "no error delivered";
      continue;
    }
    EXPECT_EQ("libcurl", outcome.error->domain);
    EXPECT_EQ(row.code, outcome.error->code) << outcome.error->debugDescription();
    // rfind() with position 0 can match at the very start only, so a result of 0 means that the
    // message begins with curl's general text for the code. Whatever detail follows is left open.
    EXPECT_EQ(0u, outcome.error->message.rfind(curl_easy_strerror(row.code), 0))
        << outcome.error->message;
    EXPECT_EQ(row.requestsReceived, attempt.observed->requests().size());
  }
}

TEST_F(CurlUrlSessionTest, PausesShorterThanTheIdleLimitNeverEndTheAttempt) {
  // Every pause is 0.3 s against a 2-second limit, so a slow or instrumented build has 1.7 s to
  // spare on each; the whole answer takes 3 s at the least, so a limit on the attempt's total
  // time instead of on its pauses cannot pass.
  ServiceRule trickle;
  trickle.delaySeconds = 0.3;
  trickle.slowBodySecondsPerByte = 0.3;
  // Ten characters at 0.3 s each after a first wait of 0.3 s make about 3.3 s, well past the 2 s
  // limit. A body of five characters would take 1.8 s at most and would no longer tell an idle
  // limit from a total one.
  trickle.body = "moving on!";
  service.script(trickle);
  CurlUrlSession session(service.caBundle());

  const Outcome outcome = sendOne(session, stampRequest(service, kArrivalPath, "1", 2000ms));

  ASSERT_FALSE(outcome.error) << outcome.error->debugDescription();
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(200, outcome.response->statusCode);
  EXPECT_EQ("moving on!", outcome.body);
}

TEST_F(CurlUrlSessionTest, ABodyPastTheLimitIsNotReceivedAndNotKept) {
  // The product's promise, stated here rather than read from the code: an answer is kept up to
  // 1 MiB and no further, whatever the default in TransferLimits says.
  constexpr std::size_t kLimit = 1024 * 1024;
  struct Row {
    const char* name;
    ServiceRule rule;
    bool received;
  };
  ServiceRule exactlyTheLimit;
  exactlyTheLimit.body = std::string(kLimit, 'a');
  ServiceRule oneByteMore;
  oneByteMore.body = std::string(kLimit + 1, 'a');
  // No length is announced for this body, so the limit has to be noticed while bytes arrive. It
  // must stay the last row: the check after the loop reads its record, which the next
  // service.reset() would clear.
  ServiceRule endless;
  endless.stream = "endless";
  const Row rows[] = {
      {"a body of exactly the limit", exactlyTheLimit, true},
      {"a Content-Length one byte past it", oneByteMore, false},
      {"a chunked body that never ends", endless, false},
  };
  // Made with the default limits on purpose, so that the default itself is under test. One session
  // serves all the rows, so it also has to go on working after it has refused an answer.
  CurlUrlSession session(service.caBundle());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.reset();
    ServiceRule rule = row.rule;
    rule.times = 1;
    service.script(rule);

    const Outcome outcome = sendOne(session, stampRequest(service));

    if (row.received) {
      EXPECT_FALSE(outcome.error) << outcome.error->debugDescription();
      EXPECT_EQ(200, outcome.response.value_or(UrlResponse{}).statusCode);
      EXPECT_EQ(rule.body, outcome.body);
      continue;
    }
    EXPECT_FALSE(outcome.body);
    EXPECT_FALSE(outcome.response);
    if (!outcome.error) {
      ADD_FAILURE() << "no error delivered";
      continue;
    }
    EXPECT_EQ(CURLE_FILESIZE_EXCEEDED, outcome.error->code);
    const std::string& message = outcome.error->message;
    EXPECT_EQ(0u, message.rfind(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED), 0)) << message;
    EXPECT_NE(std::string::npos,
              message.find("longer than the " + std::to_string(kLimit) + " bytes kept"))
        << message;
  }
  // The endless body really flowed past the limit, and its connection was ended by the client.
  EXPECT_TRUE(service.waitForRequests([&](const std::vector<RecordedRequest>& requests) {
    // Waited for rather than read at once, because the service may notice the closed connection a
    // little after the client's completion has run.
    return requests.size() == 1 && requests[0].closed &&
           requests[0].bodySent > static_cast<long long>(kLimit);
  }));
}

TEST_F(CurlUrlSessionTest, TheWholeRequestIsBoundedWhileBytesKeepMoving) {
  constexpr auto kWhole = 1500ms;
  struct Row {
    const char* name;
    ServiceRule rule;
  };
  ServiceRule trickle;
  trickle.stream = "trickle";
  trickle.slowBodySecondsPerByte = 0.2;
  ServiceRule headersLate;
  // The three times are ordered on purpose: an answer after 20 s, an idle limit of 25 s and a 30 s
  // deadline in sendOne(). Without the 1.5 s bound the answer would arrive normally and fail the
  // checks below, rather than end in a missing completion.
  headersLate.delaySeconds = 20;
  const Row rows[] = {
      {"a body that trickles a byte every 0.2 s", trickle},
      {"a status line that comes after the bound", headersLate},
  };
  // Sets the first member alone; the body limit keeps its default, which the trickled bytes come
  // nowhere near in 1.5 s.
  CurlUrlSession session(service.caBundle(), TransferLimits{kWhole});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.reset();
    service.script(row.rule);

    // An idle limit that neither answer reaches.
    const Outcome outcome = sendOne(session, stampRequest(service, kArrivalPath, "1", 25s));

    EXPECT_FALSE(outcome.body);
    EXPECT_FALSE(outcome.response);
    if (!outcome.error) {
      ADD_FAILURE() << "no error delivered";
      continue;
    }
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, outcome.error->code) << outcome.error->debugDescription();
    // curl uses this wording for its limit on total time and reports a stalled transfer
    // differently, so the text shows which of the two limits ended the attempt although both share
    // one code.
    EXPECT_NE(std::string::npos, outcome.error->message.find("Operation timed out after"))
        << outcome.error->message;
  }
}

// A FIFO at `path` for the object's lifetime. As it goes, it is opened for writing once, which
// lets a reader blocked on it go on, so that a session stuck there does not also hang the test.
class Fifo {
 public:
  explicit Fifo(std::filesystem::path path) : path(std::move(path)) {
    // The parameter hides the member and has already been moved from, hence this->path.
    if (::mkfifo(this->path.c_str(), 0600) != 0) {
      throw std::runtime_error("mkfifo failed");
    }
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  ~Fifo() {
    struct stat status {};
    // Checks what is at the path now, without following links. A test may have renamed a regular
    // file over the FIFO in the meantime, and that file must be left in place.
    if (::lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
      // With O_NONBLOCK the open fails at once when nobody is reading, so the destructor itself
      // cannot block. If a reader is waiting, the open succeeds and the close that follows gives
      // it an end of file.
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) {
        ::close(writer);
      }
      ::unlink(path.c_str());
    }
  }

 private:
  const std::filesystem::path path;
};

TEST_F(CurlUrlSessionTest, ACABundleThatIsNoRegularFileFailsTheTransferAtOnce) {
  namespace fs = std::filesystem;
  TemporaryFolder folder;
  const fs::path fifo = folder.path / "fifo.pem";
  const fs::path large = folder.path / "large.pem";
  const fs::path garbage = folder.path / "garbage.pem";
  const fs::path linkToBundle = folder.path / "link-to-bundle.pem";
  const fs::path linkToFifo = folder.path / "link-to-fifo.pem";
  // Past the size read (8 MiB), without taking the disk space.
  std::ofstream(large).close();
  // 9 MiB is 9437184 bytes, above the 8388608 named in the expected message. The file is sparse.
  fs::resize_file(large, 9u << 20);
  std::ofstream(garbage) << "no certificate here\n";
  fs::create_symlink(service.caBundle(), linkToBundle);
  // Points to nothing yet: the FIFO is made anew for each row inside the loop and removed at the
  // row's end. Creating a symbolic link does not need its target to exist.
  fs::create_symlink(fifo, linkToFifo);
  enum class Expected { answer, refusedBundle, untrustedPeer };
  struct Row {
    const char* name;
    fs::path bundle;
    Expected expected;
    std::string reason;  // in the error text of a refused bundle
  };
  const Row rows[] = {
      {"a FIFO", fifo, Expected::refusedBundle, "is not a regular file"},
      {"a device that never ends", "/dev/zero", Expected::refusedBundle, "is not a regular file"},
      {"a folder", folder.path, Expected::refusedBundle, "is not a regular file"},
      {"a symbolic link to a FIFO", linkToFifo, Expected::refusedBundle, "is not a regular file"},
      {"a file larger than any bundle", large, Expected::refusedBundle,
       "is larger than 8388608 bytes"},
      {"a missing file", folder.path / "missing.pem", Expected::refusedBundle,
       "cannot be read: No such file or directory"},
      // OpenSSL refuses the bundle (77); GnuTLS takes it and then trusts nothing of it (60).
      {"a file without a certificate", garbage, Expected::untrustedPeer, ""},
      {"a symbolic link to the bundle", linkToBundle, Expected::answer, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.reset();
    CurlUrlSession session(row.bundle);
    // Declared after the session and so destroyed before it. A session stuck reading the FIFO is
    // let go first, and its destructor can then finish waiting for its threads.
    const Fifo unblocksAStuckReader(fifo);

    const Outcome outcome = sendOne(session, stampRequest(service));

    if (row.expected == Expected::answer) {
      EXPECT_FALSE(outcome.error) << outcome.error->debugDescription();
      EXPECT_EQ(200, outcome.response.value_or(UrlResponse{}).statusCode);
      continue;
    }
    // Both kinds of failure must give no response and reach no service. For the file without a
    // certificate the code is left unchecked, because it depends on the TLS library curl was built
    // with.
    EXPECT_FALSE(outcome.response);
    EXPECT_EQ(0u, service.requests().size());
    if (!outcome.error) {
      ADD_FAILURE() << "no error delivered";
    } else if (row.expected == Expected::refusedBundle) {
      EXPECT_EQ(CURLE_SSL_CACERT_BADFILE, outcome.error->code) << outcome.error->debugDescription();
      EXPECT_NE(std::string::npos,
                outcome.error->message.find("[" + row.bundle.string() + "] " + row.reason))
          << outcome.error->message;
    }
  }
}

TEST_F(CurlUrlSessionTest, ACABundleSwappedForAFifoLaterFailsOnlyWhileItIsOne) {
  namespace fs = std::filesystem;
  TemporaryFolder folder;
  const fs::path bundle = folder.path / "ca.pem";
  const fs::path kept = folder.path / "kept.pem";
  // A copy, so that the renames below do not touch the bundle that belongs to the service.
  fs::copy_file(service.caBundle(), bundle);
  // The same session makes all three attempts. The second can fail and the third succeed only if
  // the bundle is read again for each transfer and a refusal is not remembered.
  CurlUrlSession session(bundle);

  const Outcome before = sendOne(session, stampRequest(service, kArrivalPath, "1"));
  fs::rename(bundle, kept);
  const Fifo fifo(bundle);
  const Outcome during = sendOne(session, stampRequest(service, kArrivalPath, "2"));
  // rename() replaces the FIFO with the regular file in one step, so the path is not missing in
  // between. The destructor of `fifo` then finds a regular file and leaves it.
  fs::rename(kept, bundle);
  const Outcome after = sendOne(session, stampRequest(service, kArrivalPath, "3"));

  EXPECT_EQ(200, before.response.value_or(UrlResponse{}).statusCode);
  ASSERT_TRUE(during.error);
  EXPECT_EQ(CURLE_SSL_CACERT_BADFILE, during.error->code) << during.error->debugDescription();
  EXPECT_EQ(200, after.response.value_or(UrlResponse{}).statusCode);
  std::vector<std::string> queries;
  for (const RecordedRequest& request : service.requests()) {
    queries.push_back(request.query);
  }
  // The attempt with tim=2 is missing because it ended before anything was sent to the service.
  EXPECT_EQ((std::vector<std::string>{"tim=1", "tim=3"}), queries);
}

TEST_F(CurlUrlSessionTest, ErrorTextNamesDomainCodeAndCurlsDetail) {
  const LocalPort refusing(false);
  CurlUrlSession session(service.caBundle());
  UrlRequest request = stampRequest(service);
  request.url = "https://127.0.0.1:" + std::to_string(refusing.port()) + "/api/osx/v1/";

  const Outcome outcome = sendOne(session, request);

  ASSERT_TRUE(outcome.error);
  const std::string message = outcome.error->message;
  EXPECT_EQ(0u, message.rfind(std::string(curl_easy_strerror(CURLE_COULDNT_CONNECT)) + ": ", 0))
      << message;
  // The general text for the code has no port in it, so finding the number shows that curl's
  // detail for this attempt was added after the colon.
  EXPECT_NE(std::string::npos, message.find("port " + std::to_string(refusing.port()))) << message;
  EXPECT_EQ(message, outcome.error->localizedDescription());
  EXPECT_EQ("Error Domain=libcurl Code=7 \"" + message + "\"", outcome.error->debugDescription());
}

TEST_F(CurlUrlSessionTest, ProxyVariablesAreHonoured) {
  // Nothing listens on this port, so an attempt that goes through the proxy fails with the proxy's
  // port in its message. That tells it apart from a failure to reach the service.
  const LocalPort refusingProxy(false);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(refusingProxy.port());
  struct Row {
    const char* name;
    std::optional<std::string> noProxy;
    bool reachesService;
  };
  const Row rows[] = {
      {"https_proxy is used", std::nullopt, false},
      {"no_proxy exempts the service", "127.0.0.1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.reset();
    // Declared before the session, so the variables are set before its transfer thread exists and
    // are restored after the session is destroyed.
    EnvironmentOverride proxies;
    proxies.set("https_proxy", proxy);
    proxies.set("no_proxy", row.noProxy);
    CurlUrlSession session(service.caBundle());

    const Outcome outcome = sendOne(session, stampRequest(service));

    if (row.reachesService) {
      EXPECT_FALSE(outcome.error) << outcome.error->debugDescription();
      EXPECT_EQ(1u, service.requests().size());
    } else if (!outcome.error) {
      ADD_FAILURE() << "no error delivered";
    } else {
      EXPECT_EQ(CURLE_COULDNT_CONNECT, outcome.error->code);
      EXPECT_NE(std::string::npos,
                outcome.error->message.find("port " + std::to_string(refusingProxy.port())))
          << outcome.error->message;
      EXPECT_EQ(0u, service.requests().size());
    }
  }
}

TEST_F(CurlUrlSessionTest, CompletionsRunOneAtATimeOnOneThreadWhileTransfersGoOn) {
  auto log = std::make_shared<DeliveryLog>();
  // Declared before the session because the first completion uses it by reference, and the
  // session's destructor may still be waiting for that completion to end.
  Gate releaseFirst;
  CurlUrlSession session(service.caBundle());

  session.dataTask(stampRequest(service, kArrivalPath, "1"),
                   recordInto(log, "first", [&] { EXPECT_TRUE(releaseFirst.waitOpen()); }));
  ASSERT_TRUE(log->waitForEvent("first begins"));
  session.dataTask(stampRequest(service, kArrivalPath, "2"), recordInto(log, "second"));
  session.dataTask(stampRequest(service, kLeavingPath, "3"), recordInto(log, "third"));
  // Both later exchanges end, connection closed by the client, while the first completion
  // still blocks the delivery thread.
  EXPECT_TRUE(service.waitForRequests([](const std::vector<RecordedRequest>& requests) {
    // Counts three because the first exchange is over as well: its completion is running, so its
    // transfer has already finished.
    return std::count_if(requests.begin(), requests.end(),
                         [](const RecordedRequest& request) { return request.closed; }) == 3;
  }));
  releaseFirst.open();
  ASSERT_TRUE(log->waitForOutcomes(3));

  EXPECT_EQ(1, log->mostAtOnce());
  const std::vector<std::string> events = log->eventList();
  ASSERT_EQ(6u, events.size());
  EXPECT_EQ("first begins", events[0]);
  EXPECT_EQ("first ends", events[1]);
  // The second and third transfers may finish in either order, so each pair is checked for itself:
  // the name is taken from the event at 2 or 4, and the event after it must be the end of the same
  // name.
  for (std::size_t i = 2; i < events.size(); i += 2) {
    const std::string name = events[i].substr(0, events[i].find(' '));
    EXPECT_EQ(name + " begins", events[i]);
    EXPECT_EQ(name + " ends", events[i + 1]);
  }
  const std::map<std::string, Outcome> outcomes = log->allOutcomes();
  const std::thread::id deliveryThread = outcomes.at("first").thread;
  EXPECT_NE(std::this_thread::get_id(), deliveryThread);
  for (const auto& [name, outcome] : outcomes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(deliveryThread, outcome.thread);
    EXPECT_EQ(200, outcome.response.value_or(UrlResponse{}).statusCode);
  }
}

// top -H and gdb tell the session's threads by name: a completion runs on "http-delivery", and the
// transfers on "http-transfer".
TEST_F(CurlUrlSessionTest, ItsThreadsCarryTheirNames) {
  const auto threadNames = [] {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    return names;
  };
  CurlUrlSession session(service.caBundle());
  std::promise<std::string> deliveryName;
  session.dataTask(stampRequest(service), [&](auto, auto, auto) {
    // Linux limits a thread name to 15 characters and a terminating zero, so 16 bytes hold any
    // name in full.
    std::array<char, 16> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    deliveryName.set_value(name.data());
  });
  std::future<std::string> named = deliveryName.get_future();
  ASSERT_EQ(named.wait_for(30s), std::future_status::ready);

  EXPECT_EQ(named.get(), "http-delivery");
  const std::vector<std::string> names = threadNames();
  // The count covers the whole process, so it is 1 only if this session has a single transfer
  // thread and those of earlier sessions have ended.
  EXPECT_EQ(std::count(names.begin(), names.end(), "http-transfer"), 1) << names.size();
}

TEST_F(CurlUrlSessionTest, CompletionsComeInTheOrderTheTransfersFinish) {
  ServiceRule held;
  held.path = kArrivalPath;
  held.hold = true;
  held.times = 1;
  service.script(held);
  auto log = std::make_shared<DeliveryLog>();
  CurlUrlSession session(service.caBundle());

  session.dataTask(stampRequest(service, kArrivalPath), recordInto(log, "held"));
  // The held request must have reached the service before the other one starts; otherwise the
  // order of completions would not show that the later request overtook it.
  ASSERT_TRUE(service.waitForRequests(
      [](const std::vector<RecordedRequest>& requests) { return requests.size() == 1; }));
  session.dataTask(stampRequest(service, kLeavingPath), recordInto(log, "answered at once"));
  ASSERT_TRUE(log->waitForOutcomes(1));
  EXPECT_FALSE(log->outcome("held"));
  service.release();
  ASSERT_TRUE(log->waitForOutcomes(2));

  EXPECT_EQ((std::vector<std::string>{"answered at once begins", "answered at once ends",
                                      "held begins", "held ends"}),
            log->eventList());
  EXPECT_EQ(200, log->outcome("held")->response.value_or(UrlResponse{}).statusCode);
}

TEST_F(CurlUrlSessionTest, DataTaskCanBeCalledFromInsideACompletion) {
  auto log = std::make_shared<DeliveryLog>();
  CurlUrlSession session(service.caBundle());

  session.dataTask(stampRequest(service, kArrivalPath, "1"), recordInto(log, "outer", [&] {
                     // This call comes from the delivery thread itself. It would deadlock if
                     // dataTask() waited for a completion, since the inner one cannot run until
                     // the outer one has returned.
                     session.dataTask(stampRequest(service, kLeavingPath, "2"),
                                      recordInto(log, "inner"));
                   }));
  ASSERT_TRUE(log->waitForOutcomes(2));

  const Outcome outer = *log->outcome("outer");
  const Outcome inner = *log->outcome("inner");
  ASSERT_TRUE(inner.response);
  EXPECT_EQ(200, inner.response->statusCode);
  EXPECT_EQ(outer.thread, inner.thread);
  const std::vector<RecordedRequest> requests = service.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(kLeavingPath, requests[1].path);
}

TEST_F(CurlUrlSessionTest, TasksStartedFromManyThreadsEachCompleteOnceWithTheirOwnAnswer) {
  constexpr int kThreads = 8;
  constexpr int kTasksEach = 4;
  auto log = std::make_shared<DeliveryLog>();
  CurlUrlSession session(service.caBundle());

  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kTasksEach; ++i) {
        // Each task gets its own number: thread 7's last task is 7 * 100 + 3 = 703. The numbers
        // stay distinct as long as kTasksEach is at most 100.
        const std::string tim = std::to_string(t * 100 + i);
        session.dataTask(stampRequest(service, kArrivalPath, tim), recordInto(log, tim));
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  ASSERT_TRUE(log->waitForOutcomes(kThreads * kTasksEach));

  const std::map<std::string, Outcome> outcomes = log->allOutcomes();
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kTasksEach), outcomes.size());
  // Two events for each of the 32 tasks make 64. This is the check that would catch a completion
  // that ran twice, as `outcomes` holds one entry per name.
  EXPECT_EQ(2u * kThreads * kTasksEach, log->eventList().size());
  for (const auto& [tim, outcome] : outcomes) {
    SCOPED_TRACE(tim);
    const std::string body = outcome.body.value_or("(no body)");
    // The quotes around the number are part of the search, so the answer for 101 does not pass as
    // the answer for 1.
    EXPECT_NE(std::string::npos, body.find("\"tim\": \"" + tim + "\"")) << body;
  }
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kTasksEach), service.requests().size());
}

TEST_F(CurlUrlSessionTest, DestructionAbandonsTransfersInFlightWithoutTheirCompletions) {
  ServiceRule held;
  // No `times` is set, so the rule holds all three requests below and none of them can complete
  // before the session is destroyed.
  held.hold = true;
  service.script(held);
  auto log = std::make_shared<DeliveryLog>();
  auto session = std::make_unique<CurlUrlSession>(service.caBundle());

  session->dataTask(stampRequest(service, kArrivalPath), recordInto(log, "arrival"));
  session->dataTask(stampRequest(service, kLeavingPath), recordInto(log, "leaving"));
  // An attempt whose completion holds what its caller gave it, as the stamps' retries hold their
  // request: it must be let go, unrun, with what it holds.
  auto token = std::make_shared<int>(0);
  session->dataTask(stampRequest(service, kArrivalPath, "20250401083000"),
                    [token, record = recordInto(log, "held")](std::optional<std::string> body,
                                                              std::optional<UrlResponse> response,
                                                              std::optional<UrlError> error) {
                      record(std::move(body), std::move(response), std::move(error));
                    });
  // Makes sure that the transfers are really under way, so that the test covers abandoned
  // exchanges and not requests still waiting to start.
  ASSERT_TRUE(service.waitForRequests(
      [](const std::vector<RecordedRequest>& requests) { return requests.size() == 3; }));
  session.reset();

  EXPECT_TRUE(log->eventList().empty());
  // The abandoned completions themselves are gone, with what they held.
  EXPECT_EQ(1, log.use_count());
  // One owner is left, the test itself: the copy captured by the completion was destroyed along
  // with it. The count can be relied on because the session's destructor has already returned.
  EXPECT_EQ(1, token.use_count());
  service.release();
}

}  // namespace
}  // namespace KELVORAN_Timestamp
