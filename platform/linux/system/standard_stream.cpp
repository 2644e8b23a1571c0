#include "platform/linux/system/standard_stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace KELVORAN_Timestamp {

std::string droppedLinesNotice(std::uint64_t count, std::string_view name) {
  const bool one = count == 1;
  return "kelvoran-timestamp: " + std::to_string(count) + (one ? " line was" : " lines were") +
         " dropped because " + std::string(name) + " could not take " + (one ? "it" : "them") +
         " at once";
}

StandardStream::StandardStream(int descriptor, std::string name, StandardStream* notices,
                               const std::filesystem::path& procFdFolder)
    : descriptor(descriptor), name(std::move(name)), notices(notices) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    return;  // a closed stream: its writes fail, and its lines are dropped
  }
  if (S_ISSOCK(status.st_mode)) {
    way = Way::socket;
    return;
  }
  const bool waitsForItsReader =
      S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(descriptor) == 1);
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (!waitsForItsReader || (flags != -1 && (flags & O_NONBLOCK) != 0)) {
    return;
  }
  // Opening the descriptor's /proc link makes a new open file description of the same pipe or
  // terminal; O_NONBLOCK set on it is ours alone. Its identity is checked, since a descriptor
  // could have been replaced in between by nobody but this process, but a wrong one would send
  // the lines elsewhere. O_NOCTTY: a terminal opened anew must not become the controlling one.
  UniqueFd reopened(::open((procFdFolder / std::to_string(descriptor)).c_str(),
                           O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat reopenedStatus {};
  if (reopened && ::fstat(reopened.get(), &reopenedStatus) == 0 &&
      reopenedStatus.st_dev == status.st_dev && reopenedStatus.st_ino == status.st_ino &&
      reopenedStatus.st_rdev == status.st_rdev) {
    ownDescription = std::move(reopened);
    way = Way::ownDescription;
    return;
  }
  way = Way::pollFirst;
}

std::size_t StandardStream::writeNow(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const char* at = bytes.data() + done;
    std::size_t size = bytes.size() - done;
    ssize_t written = -1;
    switch (way) {
      case Way::socket:
        written = ::send(descriptor, at, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Way::ownDescription:
        written = ::write(ownDescription.get(), at, size);
        break;
      case Way::asItIs:
        written = ::write(descriptor, at, size);
        break;
      case Way::pollFirst: {
        struct pollfd ready {
          descriptor, POLLOUT, 0
        };
        const int polled = ::poll(&ready, 1, 0);
        if (polled == -1 && errno == EINTR) {
          continue;
        }
        // An error or a hang-up is let through: the write then fails at once.
        if (polled != 1 || (ready.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) {
          return done;
        }
        written = ::write(descriptor, at, std::min<std::size_t>(size, PIPE_BUF));
        break;
      }
    }
    if (written == -1 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return done;  // EAGAIN, EPIPE, EIO, ...: the stream takes nothing now
    }
    done += static_cast<std::size_t>(written);
  }
  return done;
}

bool StandardStream::startWriting(std::string_view bytes) {
  const std::size_t written = writeNow(bytes);
  if (written == 0 && !bytes.empty()) {
    return false;
  }
  unfinished.assign(bytes.substr(written));
  return true;
}

bool StandardStream::finishUnfinished() {
  if (!unfinished.empty()) {
    unfinished.erase(0, writeNow(unfinished));
  }
  return unfinished.empty();
}

bool StandardStream::tellDroppedLines() {
  if (dropped == 0) {
    return true;
  }
  if (!startWriting(droppedLinesNotice(dropped, name) + "\n")) {
    return false;
  }
  dropped = 0;
  return unfinished.empty();
}

void StandardStream::writeLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::uint64_t toTell = 0;
  {
    std::lock_guard lock(mutex);
    const bool taken =
        finishUnfinished() && (notices != nullptr || tellDroppedLines()) && startWriting(text);
    if (taken) {
      return;
    }
    ++dropped;
    if (notices == nullptr) {
      return;  // told before this stream's next line that it takes
    }
    toTell = std::exchange(dropped, 0);
  }
  // Outside this stream's lock: the notices' stream takes its own.
  notices->writeLine(droppedLinesNotice(toTell, name));
}

void StandardStream::finish() {
  std::lock_guard lock(mutex);
  if (finishUnfinished() && notices == nullptr) {
    tellDroppedLines();
  }
}

std::uint64_t StandardStream::droppedLines() {
  std::lock_guard lock(mutex);
  return dropped;
}

}  // namespace KELVORAN_Timestamp
