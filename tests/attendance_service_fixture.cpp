/*
 * Runs the attendance service as a child process and drives it over HTTPS with libcurl.
 * Construction makes a state folder, spawns the Python script with a pipe as its standard input,
 * and polls the folder's port file until a complete number is there. From then on rules, resets,
 * releases and request lists travel through control(), with the data as JSON, and a curl error or
 * a status other than 200 becomes an exception carrying the service's log. The child's pid and the
 * pipe's write end go back to -1 in stop(), which the failing constructor and the destructor both
 * call.
 */
#include "tests/attendance_service_fixture.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace KELVORAN_Timestamp {

namespace {

using Clock = std::chrono::steady_clock;

// Deadlines are measured on the steady clock, so a change of the system time neither cuts a wait
// short nor stretches it.
constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kStopDeadline = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

std::filesystem::path makeTemporaryFolder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kelvoran-attendance-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer, and `pattern` then holds
  // the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return pattern;
}

// A file that cannot be opened gives an empty string, which readPort() relies on while the port
// file does not exist yet.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<int> readPort(const std::filesystem::path& file) {
  const std::string text = readFile(file);
  // The newline marks the number as complete: "4512" without it may be the start of "45123", so
  // the caller has to poll again.
  if (text.empty() || text.back() != '\n') {
    return std::nullopt;
  }
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

size_t appendTo(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl takes a count other than the one it passed in as a write error and aborts the
  // transfer.
  return size * count;
}

QString qText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string text(const QJsonValue& value) {
  return value.toString().toStdString();
}

std::string ruleJson(const ServiceRule& rule) {
  QJsonObject object;
  object["path"] = qText(rule.path);
  object["status"] = rule.status;
  // Tests the optional, not the text: an empty body is sent as "", while no body leaves the key
  // out.
  if (rule.body) {
    object["body"] = qText(*rule.body);
  }
  // An array of pairs rather than an object, so that the order and repeated names survive.
  QJsonArray headers;
  for (const auto& [name, value] : rule.headers) {
    headers.append(QJsonArray{qText(name), qText(value)});
  }
  object["headers"] = headers;
  object["delay"] = rule.delaySeconds;
  if (!rule.drop.empty()) {
    object["drop"] = qText(rule.drop);
  }
  object["slow_body"] = rule.slowBodySecondsPerByte;
  object["hold"] = rule.hold;
  if (!rule.stream.empty()) {
    object["stream"] = qText(rule.stream);
  }
  if (rule.times) {
    object["times"] = *rule.times;
  }
  return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

std::vector<std::string> RecordedRequest::headerValues(std::string_view name) const {
  const auto sameName = [&](const std::string& other) {
    // With both ends given, std::equal compares the lengths too, so "Host" does not match
    // "Hostname".
    return std::equal(other.begin(), other.end(), name.begin(), name.end(), [](char a, char b) {
      // tolower is undefined for negative values, which a plain char above 127 can have.
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  };
  std::vector<std::string> values;
  for (const auto& [field, value] : headers) {
    if (sameName(field)) {
      values.push_back(value);
    }
  }
  return values;
}

AttendanceService::AttendanceService() : AttendanceService(Options{}) {}

AttendanceService::AttendanceService(Options options)
    : stateDir(makeTemporaryFolder()), certHost(std::move(options.certHost)) {
  try {
    std::vector<std::string> arguments{KELVORAN_PYTHON3,
                                       KELVORAN_ATTENDANCE_SERVICE,
                                       "--state-dir",
                                       stateDir.string(),
                                       "--port",
                                       "0",
                                       "--stop-on-stdin-eof"};
    if (certHost) {
      arguments.push_back("--cert-host");
      arguments.push_back(*certHost);
    }
    // These pointers lead into the strings of `arguments`, which must not change until posix_spawn
    // has returned.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int pipeEnds[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy, its standard
    // input would stay open after this process ends.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    // Stored at once, so that stop() in the catch block closes it whatever fails next.
    lifeline = pipeEnds[1];
    const std::string output = (stateDir / "service.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // File actions run in the order added: descriptor 1 must already be the log when 2 is copied
    // from it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[0]);
    if (spawned != 0) {
      // posix_spawn returns its error instead of setting errno, and leaves the pid unspecified, so
      // it is cleared before stop() could signal it.
      child = -1;
      throw std::system_error(spawned, std::generic_category(), "posix_spawn " + arguments[0]);
    }

    const auto deadline = Clock::now() + kStartDeadline;
    for (;;) {
      if (const std::optional<int> port = readPort(stateDir / "port")) {
        listeningPort = *port;
        break;
      }
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        // waitpid has reaped the child here, and its pid may be reused, so stop() must not signal
        // it.
        child = -1;
        throw std::runtime_error("the attendance service ended at start:\n" + serviceOutput());
      }
      if (Clock::now() > deadline) {
        throw std::runtime_error("the attendance service did not start:\n" + serviceOutput());
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the child, the pipe and the
    // folder are cleaned up here. The exceptions above have already copied the log out of the
    // folder.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(stateDir, ignored);
    throw;
  }
}

AttendanceService::~AttendanceService() {
  stop();
  // The overload with an error code does not throw on a file system error, which would end the
  // program if it left a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(stateDir, ignored);
}

std::string AttendanceService::url(std::string_view pathAndQuery) const {
  return "https://127.0.0.1:" + std::to_string(listeningPort) + std::string(pathAndQuery);
}

void AttendanceService::script(const ServiceRule& rule) {
  control("POST", "script", ruleJson(rule));
}

void AttendanceService::reset() {
  control("POST", "reset", "");
}

void AttendanceService::release() {
  control("POST", "release", "");
}

std::vector<RecordedRequest> AttendanceService::requests() {
  const std::string answer = control("GET", "requests", "");
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(
      QByteArray(answer.data(), static_cast<qsizetype>(answer.size())), &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) {
    throw std::runtime_error("the service's request list is not a JSON array: " + answer);
  }
  std::vector<RecordedRequest> requests;
  for (const QJsonValue& item : document.array()) {
    const QJsonObject object = item.toObject();
    RecordedRequest request;
    request.sequence = object["seq"].toInt();
    request.method = text(object["method"]);
    request.path = text(object["path"]);
    request.query = text(object["query"]);
    for (const QJsonValue& header : object["headers"].toArray()) {
      const QJsonArray pair = header.toArray();
      request.headers.emplace_back(text(pair.at(0)), text(pair.at(1)));
    }
    request.bodyLength = object["body_length"].toInteger();
    // A status that is null or absent leaves the optional empty, whereas toInt() would turn it
    // into 0.
    if (object["status"].isDouble()) {
      request.status = object["status"].toInt();
    }
    request.bodySent = object["body_sent"].toInteger();
    request.answered = object["answered"].toBool();
    request.closed = object["closed"].toBool();
    requests.push_back(std::move(request));
  }
  return requests;
}

bool AttendanceService::waitForRequests(
    const std::function<bool(const std::vector<RecordedRequest>&)>& condition,
    std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    // The condition is tested before the clock, so even a zero deadline gets one look. A failing
    // control call throws instead of counting as "not yet".
    if (condition(requests())) {
      return true;
    }
    if (Clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

void AttendanceService::stop() {
  if (lifeline >= 0) {
    ::close(lifeline);
    lifeline = -1;
  }
  // kill() with 0 or -1 would signal a whole process group or every process it may reach, so a
  // cleared pid must stop here.
  if (child <= 0) {
    return;
  }
  ::kill(child, SIGTERM);
  const auto deadline = Clock::now() + kStopDeadline;
  int status = 0;
  // 0 means still running. Both the reaped pid and an error end the loop.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  child = -1;
}

std::string AttendanceService::control(const std::string& method, const std::string& name,
                                       const std::string& body) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(),
                                                                 &curl_easy_cleanup);
  if (!easy) {
    throw std::runtime_error("curl_easy_init failed");
  }
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
  const std::string port = std::to_string(listeningPort);
  // Addressed by the name its certificate holds, so that the control calls verify as any other.
  const std::string address =
      "https://" + certHost.value_or("127.0.0.1") + ":" + port + "/_control/" + name;
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(
      curl_slist_append(nullptr,
                        (certHost.value_or("localhost") + ":" + port + ":127.0.0.1").c_str()),
      &curl_slist_free_all);
  const std::string ca = caBundle().string();
  std::string answer;
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
  // The service is local whatever proxy the environment names.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendTo);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  if (method == "POST") {
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps just the pointer, so `body` must live until the transfer ends. The size is
    // given separately, which also makes an empty body a valid POST.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode result = curl_easy_perform(handle);
  // Stays 0 when the transfer fails before a response arrives.
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK || status != 200) {
    throw std::runtime_error("control call " + method + " " + name + " failed (" +
                             curl_easy_strerror(result) + ", status " + std::to_string(status) +
                             "): " + answer + "\n" + serviceOutput());
  }
  return answer;
}

std::string AttendanceService::serviceOutput() const {
  return readFile(stateDir / "service.log");
}

}  // namespace KELVORAN_Timestamp
