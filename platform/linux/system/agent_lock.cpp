#include "platform/linux/system/agent_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/private_files.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr const char* kLockFileName = "agent.lock";
// An identifier is 32 hexadecimal digits; anything longer is no identifier of ours.
constexpr std::size_t kLongestRecord = 128;

// True when the lock is ours, false when another process holds it; `failure` is set to the
// errno of any other outcome.
bool lockWholeFile(int fd, int& failure) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end, however the file grows
  failure = 0;
  // An open file description lock belongs to this descriptor alone: a classic one would be lost
  // when any thread closed any other descriptor of the same file, and would not conflict with a
  // second lock taken in this very process.
  if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) {
    return true;
  }
  if (errno == EINVAL) {  // a kernel or file system without them
    whole.l_pid = 0;
    if (::fcntl(fd, F_SETLK, &whole) == 0) {
      return true;
    }
  }
  if (errno == EAGAIN || errno == EACCES) {
    return false;
  }
  failure = errno;
  return false;
}

// The machine a record names, without the line's end. Named apart from the other files' helpers:
// the library's files are compiled together.
std::string recordText(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

AgentLock::AgentLock(const std::filesystem::path& home) {
  std::error_code error;
  const UniqueFd folder = openPrivateFolder(home, why, error);
  if (!folder) {
    return;
  }
  file = openPrivateFileForUpdate(folder.get(), kLockFileName, home / kLockFileName, why);
  if (!file) {
    return;
  }
  int failure = 0;
  if (lockWholeFile(file.get(), failure)) {
    current = State::held;
  } else if (failure == 0) {
    current = State::heldByAnotherAgent;
  } else {
    // Kept open: a file system without locks (an NFS home without its lock service) still has
    // the machine record, and a home shared by machines needs it all the more.
    why = std::string("cannot be locked (") + std::strerror(failure) + "): [" +
          (home / kLockFileName).string() + "]";
  }
}

AgentLock::~AgentLock() = default;

bool AgentLock::storeBelongsTo(const std::string& machine) {
  if (current == State::heldByAnotherAgent || !file || machine.empty()) {
    return true;
  }
  std::string record(kLongestRecord, '\0');
  const ssize_t read = ::pread(file.get(), record.data(), record.size(), 0);
  record.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
  record = recordText(record);
  if (!record.empty()) {
    return record == machine;
  }
  // The first agent of this home, or one from before the file named a machine: its store has
  // been this machine's all along.
  const std::string line = machine + "\n";
  if (::ftruncate(file.get(), 0) == 0 &&
      ::pwrite(file.get(), line.data(), line.size(), 0) == static_cast<ssize_t>(line.size())) {
    ::fsync(file.get());
  }
  return true;
}

}  // namespace KELVORAN_Timestamp
