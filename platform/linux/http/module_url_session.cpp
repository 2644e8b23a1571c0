#include "platform/linux/http/module_url_session.h"

#include <dlfcn.h>

#include <condition_variable>
#include <deque>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/thread_name.h"
#include "platform/linux/http/http_module.h"

namespace KELVORAN_Timestamp {

namespace {

// The function name of the session's own log lines.
constexpr std::string_view kLogName = "dataTask(with:completionHandler:)";

// What every request of a session without its module ends with: the transport error the module's
// session gives when libcurl cannot be set up (CURLE_FAILED_INIT).
UrlError unavailableError() {
  return UrlError{"libcurl", 2, "Failed initialization"};
}

// What dlerror() says of the last failure, which it may leave unsaid.
std::string loaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "no reason given";
}

}  // namespace

// Fails every request on its one delivery thread, which also runs the steps, in turn.
class ModuleUrlSession::Unavailable final : public DeliveringUrlSession {
 public:
  Unavailable()
      : deliveryThread([this] {
          nameThisThread("http-delivery");
          runDeliveries();
        }) {}

  ~Unavailable() override {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    deliveryThread.join();
  }

  void dataTask(const UrlRequest& /*request*/, DataTaskCompletion completion) override {
    async([completion = std::move(completion)] {
      completion(std::nullopt, std::nullopt, unavailableError());
    });
  }

  void async(std::function<void()> step) override {
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        return;
      }
      steps.push_back(std::move(step));
    }
    changed.notify_all();
  }

 private:
  void runDeliveries() {
    for (;;) {
      std::function<void()> step;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return stopping || !steps.empty(); });
        // Whatever is still queued is dropped unrun, as the module's session drops it.
        if (stopping) {
          return;
        }
        step = std::move(steps.front());
        steps.pop_front();
      }
      step();
    }
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::deque<std::function<void()>> steps;
  std::thread deliveryThread;
};

ModuleUrlSession::ModuleUrlSession(std::filesystem::path module,
                                   std::optional<std::filesystem::path> caBundle, LogSink& logSink)
    : module(std::move(module)), caBundle(std::move(caBundle)), logSink(logSink) {}

ModuleUrlSession::~ModuleUrlSession() = default;

void ModuleUrlSession::start() {
  std::call_once(starting, [this] {
    std::string problem;
    std::filesystem::path path = module;
    if (path.is_relative()) {
      std::error_code error;
      const std::filesystem::path executable =
          std::filesystem::read_symlink("/proc/self/exe", error);
      if (error) {
        problem = "the agent's own path could not be read: " + error.message();
      }
      path = (executable.parent_path() / module).lexically_normal();
    }
    if (problem.empty()) {
      // Kept loaded for the rest of the process: see the class's description.
      if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); handle == nullptr) {
        problem = loaderError();
      } else if (void* symbol = ::dlsym(handle, kHttpSessionFactoryName); symbol == nullptr) {
        problem = loaderError();
      } else if (DeliveringUrlSession* made =
                     reinterpret_cast<HttpSessionFactory>(symbol)(&caBundle, &logSink);
                 made == nullptr) {
        problem = "its session could not be made";
      } else {
        session.reset(made);
      }
    }
    if (session == nullptr) {
      log("the HTTPS module [" + path.string() + "] could not be loaded: [" + problem +
              "]; every request fails",
          kLogName);
      session = std::make_unique<Unavailable>();
    }
    caBundle.reset();
  });
}

void ModuleUrlSession::dataTask(const UrlRequest& request, DataTaskCompletion completion) {
  start();
  session->dataTask(request, std::move(completion));
}

void ModuleUrlSession::async(std::function<void()> step) {
  start();
  session->async(std::move(step));
}

}  // namespace KELVORAN_Timestamp
