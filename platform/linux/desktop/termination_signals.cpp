#include "platform/linux/desktop/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/linux/desktop/qt_application.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

// A signal handler reaches nothing but globals: this is the pipe's write end while a
// TerminationSignals exists, else -1. A lock-free atomic may be read in a handler.
std::atomic<int> handlerDescriptor{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void onTerminationSignal(int signalNumber) {
  const int savedErrno = errno;
  const int descriptor = handlerDescriptor.load(std::memory_order_relaxed);
  if (descriptor != -1) {
    const auto number = static_cast<unsigned char>(signalNumber);
    // A full pipe drops the byte: the signals already waiting make the same one request.
    if (::write(descriptor, &number, 1) == -1) {
    }
  }
  errno = savedErrno;
}

bool isIgnored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

std::string signalName(int signalNumber) {
  switch (signalNumber) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return std::to_string(signalNumber);
  }
}

}  // namespace

TerminationSignals::TerminationSignals(QtApplication& application, LineWriter notices,
                                       std::chrono::milliseconds sessionEndBound)
    : application(application),
      notices(std::move(notices)),
      bound(
          timers, [&application] { application.terminate(); }, sessionEndBound) {
  int descriptors[2];
  if (::pipe2(descriptors, O_CLOEXEC | O_NONBLOCK) == -1) {
    std::perror("kelvoran-timestamp: pipe2");
    std::abort();
  }
  readDescriptor.reset(descriptors[0]);
  writeDescriptor.reset(descriptors[1]);
  if (handlerDescriptor.exchange(writeDescriptor.get()) != -1) {
    std::fputs("kelvoran-timestamp: a second TerminationSignals\n", stderr);
    std::abort();
  }

  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  // Restarting keeps the threads that a signal happens to land on (curl's, Qt's D-Bus thread)
  // out of EINTR wherever the kernel can restart the call.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], nullptr, &previousActions[i]);
    // Whoever started the agent with a signal ignored (nohup, a background job of a script)
    // asked for it to be ignored: it stays so.
    if (!isIgnored(previousActions[i])) {
      ::sigaction(kSignals[i], &action, nullptr);
    }
  }
}

TerminationSignals::~TerminationSignals() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &previousActions[i], nullptr);
  }
  // A handler already running on another thread may still write; this object goes at the very
  // end of the process, where that write is lost at worst.
  handlerDescriptor.store(-1);
  notifier.reset();
  readDescriptor.reset();
  writeDescriptor.reset();
}

void TerminationSignals::start() {
  notifier = std::make_unique<QSocketNotifier>(readDescriptor.get(), QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                   [this] { takeSignals(); });
}

void TerminationSignals::takeSignals() {
  // Everything waiting is taken in one go, so that signals sent together (SIGTERM and SIGHUP at
  // logout) are seen together.
  unsigned char numbers[64];
  for (;;) {
    const ssize_t count = ::read(readDescriptor.get(), numbers, sizeof numbers);
    if (count == -1 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return;
    }
    for (ssize_t i = 0; i < count; ++i) {
      terminationSignal(numbers[i]);
    }
  }
}

void TerminationSignals::terminationSignal(int signalNumber) {
  if (application.isEnding()) {
    return;
  }
  if (requestUnderWay) {
    // Not a log line: the log shows the quit sequence of the one request, whatever else came.
    notices("Termination signal absorbed into the request under way: [" + signalName(signalNumber) +
            "]");
    return;
  }
  // Set first: whatever terminate() runs, a signal taken meanwhile belongs to this request.
  requestUnderWay = true;
  application.terminate();
  if (!application.isEnding()) {
    bound.sessionEnds();
  }
}

}  // namespace KELVORAN_Timestamp
