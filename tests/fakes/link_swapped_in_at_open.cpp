#include "tests/fakes/link_swapped_in_at_open.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace KELVORAN_Timestamp::fakes {

namespace {

using OpenAt = int (*)(int, const char*, int, ...);
using Open = int (*)(const char*, int, ...);

struct Armed {
  std::string path;
  std::filesystem::path target;
  bool swapped = false;
};

// All constant-initialised and never destroyed: an open() while the process starts or ends finds
// them usable. Unarmed, an open takes no lock, so a child forked while another thread opens a
// file can still open its own.
std::atomic<bool> isArmed{false};
std::mutex armedMutex;
Armed* armed = nullptr;  // guarded by armedMutex

// ThreadSanitizer's runtime opens files itself while it reports (its symbolizer reads
// /proc/self/exe), and so comes through these open()s from inside its report: instrumented, their
// own reads would be checked there and make the runtime wait for the lock it already holds. So
// nothing on their way is instrumented, and the next definitions are remembered in atomics rather
// than in function-local statics, whose guard the runtime would check as well.
#define KELVORAN_NOT_CHECKED_BY_TSAN __attribute__((no_sanitize("thread")))

// The next definition of `symbol` after this executable's: a sanitizer's interceptor where there
// is one, else the C library's. Looked up once; two threads that look it up at once find the same.
template <typename Function>
KELVORAN_NOT_CHECKED_BY_TSAN Function nextDefinition(std::atomic<Function>& remembered,
                                                     const char* symbol) {
  Function next = remembered.load(std::memory_order_relaxed);
  if (next == nullptr) {
    next = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, symbol));
    if (next == nullptr) {
      std::abort();
    }
    remembered.store(next, std::memory_order_relaxed);
  }
  return next;
}

std::atomic<OpenAt> nextOpenAt{nullptr};
std::atomic<OpenAt> nextOpenAt64{nullptr};
std::atomic<Open> nextOpen{nullptr};
std::atomic<Open> nextOpen64{nullptr};

// Swaps the link in when this open is the armed one.
KELVORAN_NOT_CHECKED_BY_TSAN void swapIfArmed(int folder, const char* path, int flags) {
  if (path == nullptr || (flags & O_CREAT) != 0 || !isArmed.load(std::memory_order_acquire)) {
    return;
  }
  const std::lock_guard lock(armedMutex);
  if (armed == nullptr || armed->swapped || armed->path != path) {
    return;
  }
  const std::string aside = armed->path + ".replaced";
  armed->swapped = ::renameat(folder, path, folder, aside.c_str()) == 0 &&
                   ::symlinkat(armed->target.c_str(), folder, path) == 0;
}

// The mode argument, which an open that makes a file passes.
KELVORAN_NOT_CHECKED_BY_TSAN mode_t modeOf(int flags, va_list arguments) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    return static_cast<mode_t>(va_arg(arguments, int));
  }
  return 0;
}

}  // namespace

LinkSwappedInAtOpen::LinkSwappedInAtOpen(std::string path, std::filesystem::path target) {
  const std::lock_guard lock(armedMutex);
  if (armed != nullptr) {
    throw std::logic_error("one LinkSwappedInAtOpen at a time");
  }
  armed = new Armed{std::move(path), std::move(target)};
  isArmed.store(true, std::memory_order_release);
}

LinkSwappedInAtOpen::~LinkSwappedInAtOpen() {
  const std::lock_guard lock(armedMutex);
  isArmed.store(false, std::memory_order_release);
  delete armed;
  armed = nullptr;
}

bool LinkSwappedInAtOpen::swapped() const {
  const std::lock_guard lock(armedMutex);
  return armed != nullptr && armed->swapped;
}

}  // namespace KELVORAN_Timestamp::fakes

// The executable's own open() and openat(): the linker binds the code linked into this executable
// to them rather than to the C library's. open64() and openat64() are the same calls under the
// names that 64-bit file offsets on 32-bit machines use. Each reads its mode argument itself:
// a variadic call cannot be passed on.
extern "C" KELVORAN_NOT_CHECKED_BY_TSAN int openat(int folder, const char* path, int flags, ...) {
  using namespace KELVORAN_Timestamp::fakes;
  const OpenAt next = nextDefinition(nextOpenAt, "openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  swapIfArmed(folder, path, flags);
  return next(folder, path, flags, mode);
}

extern "C" KELVORAN_NOT_CHECKED_BY_TSAN int openat64(int folder, const char* path, int flags, ...) {
  using namespace KELVORAN_Timestamp::fakes;
  const OpenAt next = nextDefinition(nextOpenAt64, "openat64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  swapIfArmed(folder, path, flags);
  return next(folder, path, flags, mode);
}

extern "C" KELVORAN_NOT_CHECKED_BY_TSAN int open(const char* path, int flags, ...) {
  using namespace KELVORAN_Timestamp::fakes;
  const Open next = nextDefinition(nextOpen, "open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  swapIfArmed(AT_FDCWD, path, flags);
  return next(path, flags, mode);
}

extern "C" KELVORAN_NOT_CHECKED_BY_TSAN int open64(const char* path, int flags, ...) {
  using namespace KELVORAN_Timestamp::fakes;
  const Open next = nextDefinition(nextOpen64, "open64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  swapIfArmed(AT_FDCWD, path, flags);
  return next(path, flags, mode);
}
