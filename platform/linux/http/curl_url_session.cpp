#include "platform/linux/http/curl_url_session.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/ascii_text.h"
#include "common/regular_file.h"
#include "common/thread_name.h"
#include "common/unique_fd.h"
#include "diagnostics/log.h"

namespace KELVORAN_Timestamp {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kLogName = "dataTask(with:completionHandler:)";

// Tells the service's operators which agent, and which build of it, sent a request.
constexpr const char* kUserAgent = "kelvoran-timestamp/" KELVORAN_BUILD_VERSION;

// The largest CA bundle read: Debian's whole system bundle is some 200 KB.
constexpr std::size_t kLargestCaBundle = std::size_t{8} << 20;

// Headers curl adds on its own; "Name:" in the header list keeps them off the wire unless the
// request sets them itself. Host and Content-Length stay: HTTP needs them.
constexpr std::array<std::string_view, 3> kSuppressedHeaders{"Accept", "Content-Type", "Expect"};

// Upper bound of one wait for socket activity while transfers are under way; wake-ups and curl's
// own timers usually end it far sooner.
constexpr int kLongestPollMilliseconds = 1000;

// An RFC 9110 token: what a method or a header name may be.
bool isToken(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return isAsciiDigit(c) || isAsciiLetter(c) || kSymbols.find(c) != std::string_view::npos;
  });
}

// A value that would end the header line early and let the text after it pass as another header.
bool breaksHeaderLine(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

UrlError transportError(CURLcode code, std::string_view detail) {
  std::string message = curl_easy_strerror(code);
  std::string_view trimmed = detail;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
    trimmed.remove_suffix(1);
  }
  if (!trimmed.empty() && trimmed != message) {
    message += ": ";
    message += trimmed;
  }
  return UrlError{"libcurl", static_cast<long>(code), std::move(message)};
}

// What the caller's completion is called with.
struct Outcome {
  std::optional<std::string> body;
  std::optional<UrlResponse> response;
  std::optional<UrlError> error;
};

struct Delivery {
  DataTaskCompletion completion;
  Outcome outcome;
};

struct PendingTask {
  UrlRequest request;
  DataTaskCompletion completion;
};

// Where TLS peers are checked against: curl's built-in system store, and the extra bundle.
struct Trust {
  std::optional<std::string> caBundle;
  std::string systemCaPath;
  // Whether the TLS backend takes the bundle's bytes (CURLOPT_CAINFO_BLOB); OpenSSL's does,
  // GnuTLS's in Debian 12 (curl 7.88) does not, and reads a private copy of the bundle instead.
  bool bundleFromMemory = false;
};

// One transfer under way. Lives on the transfer thread, where curl's callbacks run too.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  std::size_t bodyLimit = 0;
  bool bodyTooLong = false;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  DataTaskCompletion completion;
  std::chrono::milliseconds idleLimit{0};
  bool connected = false;
  SteadyClock::time_point lastActivity = SteadyClock::now();
  // The CA bundle's copy that curl reads by name where it cannot take the bytes themselves; open
  // until the transfer ends, since curl reads it only once the connection stands.
  UniqueFd caBundleCopy;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(headers);
  }

  bool hasGoneIdle(SteadyClock::time_point now) const {
    return connected && idleLimit.count() > 0 && now - lastActivity >= idleLimit;
  }
};

// Past the body limit the transfer ends (curl takes a short count as a write error), so that an
// answer that never ends costs no more memory than one that fits.
size_t receiveBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer->lastActivity = SteadyClock::now();
  if (length > transfer->bodyLimit - transfer->body.size()) {
    transfer->bodyTooLong = true;
    return 0;
  }
  transfer->body.append(data, length);
  return length;
}

size_t receiveHeader(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->lastActivity = SteadyClock::now();
  return size * count;
}

// Called once the connection (TLS included) stands, just before the request goes out. From here
// on the idle limit is ours to keep; until here curl's connect time-out keeps it.
int connectionReady(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->connected = true;
  transfer->lastActivity = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// The first option that curl refuses, with its name, or CURLE_OK.
class Options {
 public:
  explicit Options(CURL* easy) : easy(easy) {}

  template <typename Value>
  Options& set(CURLoption option, Value value, std::string_view name) {
    if (failure == CURLE_OK) {
      failure = curl_easy_setopt(easy, option, value);
      if (failure != CURLE_OK) {
        failedOption = name;
      }
    }
    return *this;
  }

  CURLcode failure = CURLE_OK;
  std::string_view failedOption;

 private:
  CURL* easy;
};

std::string errnoText() {
  return std::error_code(errno, std::generic_category()).message();
}

// The bytes of the CA bundle at `path` into `contents`, or why it cannot be used. Never waits on
// the file (openRegularFile()): curl's own fopen() of a FIFO there would hold the transfer thread
// until a writer came, and a device such as /dev/zero would be read for ever.
std::optional<UrlError> readCaBundle(const std::string& path, std::string& contents) {
  RegularFile file = openRegularFile(path);
  if (file.problem == FileProblem::none) {
    readToEnd(file, kLargestCaBundle, contents);
  }
  std::string reason;
  switch (file.problem) {
    case FileProblem::none:
      return std::nullopt;
    case FileProblem::unreadable:
      reason = "cannot be read: " + file.systemError;
      break;
    case FileProblem::notRegular:
      reason = "is not a regular file";
      break;
    case FileProblem::tooLarge:
      reason = "is larger than " + std::to_string(kLargestCaBundle) + " bytes";
      break;
  }
  return transportError(CURLE_SSL_CACERT_BADFILE, "the CA bundle [" + path + "] " + reason);
}

// A file of the agent's own holding `contents`, for a TLS backend that reads the bundle by name
// only: nobody else can swap it for a FIFO. The name is the descriptor's, under /proc/self/fd.
std::optional<UrlError> privateCopy(const std::string& contents, UniqueFd& copy) {
  copy.reset(::memfd_create("kelvoran-ca-bundle", MFD_CLOEXEC));
  if (copy.get() < 0) {
    return transportError(CURLE_SSL_CACERT_BADFILE,
                          "no copy of the CA bundle could be made: " + errnoText());
  }
  for (std::size_t written = 0; written < contents.size();) {
    const ssize_t wrote = ::write(copy.get(), contents.data() + written, contents.size() - written);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return transportError(CURLE_SSL_CACERT_BADFILE,
                            "no copy of the CA bundle could be made: " + errnoText());
    }
    written += static_cast<std::size_t>(wrote);
  }
  return std::nullopt;
}

// Sets `transfer` up for `request`; a transport error when the request cannot be sent as given.
std::optional<UrlError> configure(Transfer& transfer, const UrlRequest& request, const Trust& trust,
                                  const TransferLimits& limits) {
  // Stamps are the only requests: a POST without a body.
  if (request.httpMethod != "POST") {
    return transportError(CURLE_BAD_FUNCTION_ARGUMENT, "only POST requests are sent");
  }
  std::vector<std::string> lines;
  for (const std::string_view suppressed : kSuppressedHeaders) {
    const bool setByRequest =
        std::any_of(request.headerFields.begin(), request.headerFields.end(),
                    [&](const auto& field) { return equalsIgnoringCase(field.first, suppressed); });
    if (!setByRequest) {
      lines.push_back(std::string(suppressed) + ":");
    }
  }
  for (const auto& [name, value] : request.headerFields) {
    if (!isToken(name) || breaksHeaderLine(value)) {
      return transportError(CURLE_BAD_FUNCTION_ARGUMENT,
                            "a header field name is not a token or its value holds a line break");
    }
    // curl reads "Name:" as "remove Name"; "Name;" is how it sends a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const std::string& line : lines) {
    curl_slist* extended = curl_slist_append(transfer.headers, line.c_str());
    if (extended == nullptr) {
      return transportError(CURLE_OUT_OF_MEMORY, "");
    }
    transfer.headers = extended;
  }

  std::string caBundle;
  if (trust.caBundle) {
    if (std::optional<UrlError> error = readCaBundle(*trust.caBundle, caBundle)) {
      return error;
    }
  }

  CURL* easy = transfer.easy;
  Options options(easy);
  options.set(CURLOPT_URL, request.url.c_str(), "CURLOPT_URL")
      .set(CURLOPT_ERRORBUFFER, transfer.errorBuffer.data(), "CURLOPT_ERRORBUFFER")
      .set(CURLOPT_USERAGENT, kUserAgent, "CURLOPT_USERAGENT")
      .set(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL")
      // A transfer ended while its name is being looked up (the session ends at the session end's
      // bound, the whole-request bound runs out) would otherwise wait in curl_multi_remove_handle()
      // for the resolver thread, which waits in getaddrinfo() as long as the resolver takes: 25 s
      // and more for a laptop leaving its Wi-Fi, past systemd's SIGKILL. With this curl detaches
      // that thread instead; it frees its own data when getaddrinfo() returns and touches nothing
      // else of ours, and the process may end while it still waits.
      .set(CURLOPT_QUICK_EXIT, 1L, "CURLOPT_QUICK_EXIT")
      .set(CURLOPT_PROTOCOLS_STR, "https", "CURLOPT_PROTOCOLS_STR")
      .set(CURLOPT_FOLLOWLOCATION, 0L, "CURLOPT_FOLLOWLOCATION")
      .set(CURLOPT_HTTPHEADER, transfer.headers, "CURLOPT_HTTPHEADER")
      .set(CURLOPT_WRITEFUNCTION, &receiveBody, "CURLOPT_WRITEFUNCTION")
      .set(CURLOPT_WRITEDATA, &transfer, "CURLOPT_WRITEDATA")
      .set(CURLOPT_HEADERFUNCTION, &receiveHeader, "CURLOPT_HEADERFUNCTION")
      .set(CURLOPT_HEADERDATA, &transfer, "CURLOPT_HEADERDATA")
      .set(CURLOPT_PREREQFUNCTION, &connectionReady, "CURLOPT_PREREQFUNCTION")
      .set(CURLOPT_PREREQDATA, &transfer, "CURLOPT_PREREQDATA")
      // Every attempt on a connection of its own: curl silently sends a request again when a
      // reused connection turns out closed, and a stamp must reach the service once per attempt.
      .set(CURLOPT_FRESH_CONNECT, 1L, "CURLOPT_FRESH_CONNECT")
      .set(CURLOPT_FORBID_REUSE, 1L, "CURLOPT_FORBID_REUSE")
      // Nothing cached between attempts: names are resolved and TLS sessions set up afresh.
      .set(CURLOPT_DNS_CACHE_TIMEOUT, 0L, "CURLOPT_DNS_CACHE_TIMEOUT")
      .set(CURLOPT_SSL_SESSIONID_CACHE, 0L, "CURLOPT_SSL_SESSIONID_CACHE")
      .set(CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER")
      .set(CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST")
      .set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L, "CURLOPT_PROXY_SSL_VERIFYPEER")
      .set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L, "CURLOPT_PROXY_SSL_VERIFYHOST");
  if (trust.caBundle) {
    // The bundle takes the place of curl's CA file only; the system's CA folder stays trusted.
    if (trust.bundleFromMemory) {
      curl_blob blob{caBundle.data(), caBundle.size(), CURL_BLOB_COPY};
      options.set(CURLOPT_CAINFO_BLOB, &blob, "CURLOPT_CAINFO_BLOB")
          .set(CURLOPT_PROXY_CAINFO_BLOB, &blob, "CURLOPT_PROXY_CAINFO_BLOB");
    } else {
      if (std::optional<UrlError> error = privateCopy(caBundle, transfer.caBundleCopy)) {
        return error;
      }
      const std::string name = "/proc/self/fd/" + std::to_string(transfer.caBundleCopy.get());
      options.set(CURLOPT_CAINFO, name.c_str(), "CURLOPT_CAINFO")
          .set(CURLOPT_PROXY_CAINFO, name.c_str(), "CURLOPT_PROXY_CAINFO");
    }
    options.set(CURLOPT_CAPATH, trust.systemCaPath.c_str(), "CURLOPT_CAPATH")
        .set(CURLOPT_PROXY_CAPATH, trust.systemCaPath.c_str(), "CURLOPT_PROXY_CAPATH");
  }
  // The idle limit alone would let an answer that trickles a byte now and then, or never ends,
  // hold a quit for ever: the whole transfer is bounded, and so is the body kept. A body announced
  // longer than that is refused as its headers arrive.
  options
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.wholeRequest.count()), "CURLOPT_TIMEOUT_MS")
      .set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.bodyBytes),
           "CURLOPT_MAXFILESIZE_LARGE");
  transfer.bodyLimit = limits.bodyBytes;
  if (request.timeoutInterval.count() > 0) {
    options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeoutInterval.count()),
                "CURLOPT_CONNECTTIMEOUT_MS");
  }
  // An empty body: "Content-Length: 0".
  options.set(CURLOPT_POST, 1L, "CURLOPT_POST")
      .set(CURLOPT_POSTFIELDSIZE, 0L, "CURLOPT_POSTFIELDSIZE")
      .set(CURLOPT_POSTFIELDS, "", "CURLOPT_POSTFIELDS");
  if (options.failure != CURLE_OK) {
    return transportError(options.failure, std::string(options.failedOption) + " was refused");
  }
  // The idle limit is kept by the transfer loop, not by CURLOPT_LOW_SPEED_LIMIT/_TIME: those end a
  // transfer whose average rate stays below a floor for whole seconds, so a slow but moving answer
  // could be cut and a stalled one kept up to a second longer; the limit here is "no byte moving
  // for this long", to the millisecond.
  transfer.idleLimit = request.timeoutInterval;
  return std::nullopt;
}

// Whether this libcurl's TLS backend takes a CA bundle from memory.
bool takesBundleFromMemory() {
  bool takes = false;
  if (CURL* probe = curl_easy_init(); probe != nullptr) {
    static constexpr char kProbe[] = "";
    curl_blob blob{const_cast<char*>(kProbe), 0, CURL_BLOB_COPY};
    takes = curl_easy_setopt(probe, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
    curl_easy_cleanup(probe);
  }
  return takes;
}

// curl's own CA folder, the system store beside its CA file. Builds without one get Debian's.
std::string builtInCaPath() {
  std::string path = "/etc/ssl/certs";
  if (CURL* probe = curl_easy_init(); probe != nullptr) {
    char* value = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr &&
        value[0] != '\0') {
      path = value;
    }
    curl_easy_cleanup(probe);
  }
  return path;
}

}  // namespace

// The transfer thread with its transfers, and the delivery thread with its queue.
struct CurlUrlSession::Impl {
  Impl(std::optional<std::filesystem::path> caBundle, TransferLimits limits);
  ~Impl();

  void enqueue(const UrlRequest& request, DataTaskCompletion completion);
  void enqueueStep(std::function<void()> step);

 private:
  void deliver(DataTaskCompletion completion, Outcome outcome);
  void runTransfers();
  void runDeliveries();
  void start(PendingTask task);
  void finish(std::list<std::unique_ptr<Transfer>>::iterator transfer, Outcome outcome);
  void finishCompleted();
  void finishIdle();
  int pollMilliseconds() const;

  Trust trust;
  const TransferLimits limits;
  CURLM* const multi;

  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<PendingTask> pending;
  std::deque<Delivery> deliveries;

  // Transfer thread only.
  std::list<std::unique_ptr<Transfer>> active;

  std::thread transferThread;
  std::thread deliveryThread;
};

namespace {

// libcurl's global state, set up once for the process by the first session and kept until the
// process ends: curl_global_init() and curl_global_cleanup() must not run while another thread
// uses libcurl (a second session, anything else of the process that makes requests).
bool curlGlobalReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace

CurlUrlSession::Impl::Impl(std::optional<std::filesystem::path> caBundle, TransferLimits limits)
    : limits(limits), multi(curlGlobalReady() ? curl_multi_init() : nullptr) {
  if (multi == nullptr) {
    log("libcurl could not be set up; every request fails", kLogName);
  }
  if (caBundle) {
    trust.caBundle = caBundle->string();
  }
  trust.systemCaPath = builtInCaPath();
  trust.bundleFromMemory = takesBundleFromMemory();
  transferThread = std::thread([this] {
    nameThisThread("http-transfer");
    runTransfers();
  });
  deliveryThread = std::thread([this] {
    nameThisThread("http-delivery");
    runDeliveries();
  });
}

CurlUrlSession::Impl::~Impl() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  if (multi != nullptr) {
    curl_multi_wakeup(multi);
  }
  transferThread.join();
  deliveryThread.join();
  if (multi != nullptr) {
    curl_multi_cleanup(multi);
  }
}

void CurlUrlSession::Impl::enqueue(const UrlRequest& request, DataTaskCompletion completion) {
  {
    std::lock_guard lock(mutex);
    if (stopping) {
      return;
    }
    pending.push_back(PendingTask{request, std::move(completion)});
  }
  changed.notify_all();
  if (multi != nullptr) {
    curl_multi_wakeup(multi);
  }
}

// A delivery whose completion ignores the outcome: the delivery thread's one queue keeps the step
// in turn with the answers.
void CurlUrlSession::Impl::enqueueStep(std::function<void()> step) {
  deliver([step = std::move(step)](auto, auto, auto) { step(); }, Outcome{});
}

void CurlUrlSession::Impl::runTransfers() {
  for (;;) {
    std::vector<PendingTask> arrived;
    {
      std::unique_lock lock(mutex);
      if (multi == nullptr) {
        changed.wait(lock, [this] { return stopping || !pending.empty(); });
      }
      if (stopping) {
        break;
      }
      arrived.swap(pending);
    }
    for (PendingTask& task : arrived) {
      start(std::move(task));
    }
    if (multi == nullptr) {
      continue;
    }

    int running = 0;
    if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
      log(std::string("curl_multi_perform failed: [") + curl_multi_strerror(code) + "]", kLogName);
    }
    finishCompleted();
    finishIdle();

    if (const CURLMcode code = curl_multi_poll(multi, nullptr, 0, pollMilliseconds(), nullptr);
        code != CURLM_OK) {
      log(std::string("curl_multi_poll failed: [") + curl_multi_strerror(code) + "]", kLogName);
      // Without a working poll the loop would spin; the idle limits keep being checked meanwhile.
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::milliseconds(100),
                       [this] { return stopping || !pending.empty(); });
    }
  }
  // Abandoned: their completions are destroyed here without being called.
  for (const std::unique_ptr<Transfer>& transfer : active) {
    curl_multi_remove_handle(multi, transfer->easy);
  }
  active.clear();
}

void CurlUrlSession::Impl::start(PendingTask task) {
  auto transfer = std::make_unique<Transfer>();
  transfer->completion = std::move(task.completion);
  transfer->easy = multi != nullptr ? curl_easy_init() : nullptr;
  if (transfer->easy == nullptr) {
    deliver(std::move(transfer->completion),
            Outcome{std::nullopt, std::nullopt, transportError(CURLE_FAILED_INIT, "")});
    return;
  }
  if (std::optional<UrlError> error = configure(*transfer, task.request, trust, limits)) {
    deliver(std::move(transfer->completion), Outcome{std::nullopt, std::nullopt, error});
    return;
  }
  if (const CURLMcode code = curl_multi_add_handle(multi, transfer->easy); code != CURLM_OK) {
    deliver(std::move(transfer->completion),
            Outcome{std::nullopt, std::nullopt,
                    transportError(CURLE_FAILED_INIT, curl_multi_strerror(code))});
    return;
  }
  active.push_back(std::move(transfer));
}

void CurlUrlSession::Impl::finish(std::list<std::unique_ptr<Transfer>>::iterator transfer,
                                  Outcome outcome) {
  curl_multi_remove_handle(multi, (*transfer)->easy);
  DataTaskCompletion completion = std::move((*transfer)->completion);
  active.erase(transfer);
  deliver(std::move(completion), std::move(outcome));
}

void CurlUrlSession::Impl::finishCompleted() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    // The handful of transfers under way is searched: the one way a handle leads to its transfer.
    const auto found = std::find_if(active.begin(), active.end(), [&](const auto& transfer) {
      return transfer->easy == message->easy_handle;
    });
    if (found == active.end()) {
      continue;
    }
    const CURLcode result = message->data.result;
    Transfer& transfer = **found;
    Outcome outcome;
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
      outcome.body = std::move(transfer.body);
      outcome.response = UrlResponse{true, status};
    } else if (transfer.bodyTooLong || result == CURLE_FILESIZE_EXCEEDED) {
      outcome.error = transportError(CURLE_FILESIZE_EXCEEDED,
                                     "the answer's body is longer than the " +
                                         std::to_string(transfer.bodyLimit) + " bytes kept");
    } else {
      outcome.error = transportError(result, transfer.errorBuffer.data());
    }
    finish(found, std::move(outcome));
  }
}

void CurlUrlSession::Impl::finishIdle() {
  const SteadyClock::time_point now = SteadyClock::now();
  for (auto transfer = active.begin(); transfer != active.end();) {
    const auto next = std::next(transfer);
    if ((*transfer)->hasGoneIdle(now)) {
      curl_off_t received = 0;
      curl_easy_getinfo((*transfer)->easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
      const std::string detail =
          "Operation idle for " + std::to_string((*transfer)->idleLimit.count()) +
          " milliseconds with " + std::to_string(received) + " bytes received";
      finish(transfer,
             Outcome{std::nullopt, std::nullopt, transportError(CURLE_OPERATION_TIMEDOUT, detail)});
    }
    transfer = next;
  }
}

// Until the soonest idle limit runs out, so that it is kept to the millisecond. With nothing under
// way the loop sleeps until dataTask() or the destructor wakes it: an idle agent has no wake-ups
// of its own between heartbeats.
int CurlUrlSession::Impl::pollMilliseconds() const {
  if (active.empty()) {
    return std::numeric_limits<int>::max();
  }
  auto wait = std::chrono::milliseconds(kLongestPollMilliseconds);
  const SteadyClock::time_point now = SteadyClock::now();
  for (const std::unique_ptr<Transfer>& transfer : active) {
    if (transfer->connected && transfer->idleLimit.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->lastActivity +
                                                                     transfer->idleLimit - now);
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
  }
  return static_cast<int>(wait.count());
}

void CurlUrlSession::Impl::deliver(DataTaskCompletion completion, Outcome outcome) {
  {
    std::lock_guard lock(mutex);
    deliveries.push_back(Delivery{std::move(completion), std::move(outcome)});
  }
  changed.notify_all();
}

void CurlUrlSession::Impl::runDeliveries() {
  for (;;) {
    Delivery delivery;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return stopping || !deliveries.empty(); });
      if (stopping) {
        return;
      }
      delivery = std::move(deliveries.front());
      deliveries.pop_front();
    }
    if (delivery.completion) {
      delivery.completion(std::move(delivery.outcome.body), std::move(delivery.outcome.response),
                          std::move(delivery.outcome.error));
    }
  }
}

CurlUrlSession::CurlUrlSession(std::optional<std::filesystem::path> caBundle, TransferLimits limits)
    : impl(std::make_unique<Impl>(std::move(caBundle), limits)) {}

// Must not run on the delivery thread (inside a completion): it waits for that thread to end.
CurlUrlSession::~CurlUrlSession() = default;

void CurlUrlSession::dataTask(const UrlRequest& request, DataTaskCompletion completion) {
  impl->enqueue(request, std::move(completion));
}

void CurlUrlSession::async(std::function<void()> step) {
  impl->enqueueStep(std::move(step));
}

}  // namespace KELVORAN_Timestamp
