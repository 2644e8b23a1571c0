#include <chrono>
#include <cstdlib>

#include "platform/linux/app/application_main.h"

#if defined(__SANITIZE_ADDRESS__)
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// LeakSanitizer looks for leaks once the process's exit handlers have run, in whatever threads are
// still there. Qt's D-Bus connection thread is told to end and waited for by a static destructor,
// but the wait returns before the thread has let go of its thread data, so a check that comes in
// between reports that data as leaked. Waiting here, after every other exit handler, until Qt's
// threads are gone lets the check see the process as it ends. Qt names its threads with a "Q"
// ("QDBusConnection", "QXcbEventQueue"); no other thread is waited for: a name lookup's thread
// that libcurl let go of (CURLOPT_QUICK_EXIT) ends only when the resolver answers, leaks nothing
// while it waits, and carries the name of the HTTPS thread that made it.
// Bounded: a thread that never ends only delays the check.
std::string threadName(const std::filesystem::path& task) {
  std::ifstream comm(task / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

void waitForTheOtherThreads() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::error_code error;
  while (std::chrono::steady_clock::now() < deadline) {
    bool qtThreads = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      qtThreads = qtThreads || threadName(task.path()).starts_with('Q');
    }
    if (error || !qtThreads) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace
#endif

namespace {

// A count of milliseconds from the variable `name`, when it holds one.
void readMilliseconds(const char* name, std::chrono::milliseconds& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') {
    return;
  }
  char* end = nullptr;
  const long long count = std::strtoll(text, &end, 10);
  if (*end == '\0' && count >= 0) {
    value = std::chrono::milliseconds(count);
  }
}

}  // namespace

// The agent as the end-to-end tests run it: the product's run, with sysfs at
// $KELVORAN_TIMESTAMP_SYSFS_ROOT so that each private session has a serial number of its own, or
// none, /etc/xdg's locks at $KELVORAN_TIMESTAMP_SYSTEM_CONFIG, so that the machine's own never
// reach a test, and, where a test sets them, this machine's ID from
// $KELVORAN_TIMESTAMP_MACHINE_ID_FILE (another machine sharing the home) and the network return's
// longest delay and shortest spacing from $KELVORAN_TIMESTAMP_NETWORK_DELAY_MS and
// $KELVORAN_TIMESTAMP_NETWORK_SPACING_MS, so that a walk and the spacing after it take seconds, not
// minutes. The product's executable takes no such setting from its environment.
int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  // Registered before anything of Qt's, so it runs after Qt's own exit handlers.
  std::atexit(waitForTheOtherThreads);
#endif
  KELVORAN_Timestamp::RunSettings settings;
  if (const char* root = std::getenv("KELVORAN_TIMESTAMP_SYSFS_ROOT");
      root != nullptr && root[0] != '\0') {
    settings.sysfsRoot = root;
  }
  if (const char* folder = std::getenv("KELVORAN_TIMESTAMP_SYSTEM_CONFIG");
      folder != nullptr && folder[0] != '\0') {
    settings.systemConfigFolder = folder;
  }
  if (const char* file = std::getenv("KELVORAN_TIMESTAMP_MACHINE_ID_FILE");
      file != nullptr && file[0] != '\0') {
    settings.machineIdFile = file;
  }
  readMilliseconds("KELVORAN_TIMESTAMP_NETWORK_DELAY_MS", settings.networkReturn.longestDelay);
  readMilliseconds("KELVORAN_TIMESTAMP_NETWORK_SPACING_MS", settings.networkReturn.shortestSpacing);
  return KELVORAN_Timestamp::applicationMain(argc, argv, settings);
}
