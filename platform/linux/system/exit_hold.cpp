#include "platform/linux/system/exit_hold.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace KELVORAN_Timestamp {

namespace {

// exit() takes a plain function: the one object that holds it now, if any.
std::atomic<ExitHold*> current{nullptr};

}  // namespace

ExitHold::ExitHold(std::function<void()> hold)
    : hold(std::move(hold)), owner(std::this_thread::get_id()) {
  ExitHold* none = nullptr;
  if (!current.compare_exchange_strong(none, this)) {
    std::fputs("kelvoran-timestamp: a second ExitHold\n", stderr);
    std::abort();
  }
  // Registered once for the process: a handler cannot be taken back, so later objects reuse it.
  static std::once_flag registering;
  std::call_once(registering, [] {
    if (std::atexit(&ExitHold::processExits) != 0) {
      std::fputs("kelvoran-timestamp: exit handler not registered\n", stderr);
    }
  });
}

ExitHold::~ExitHold() {
  current.store(nullptr);
}

void ExitHold::processExits() {
  ExitHold* const holder = current.load();
  // Another thread's exit() may come from the very thread that `hold` waits for: only the owner's
  // own exit() runs the step.
  if (holder == nullptr || std::this_thread::get_id() != holder->owner) {
    return;
  }
  holder->hold();
}

}  // namespace KELVORAN_Timestamp
