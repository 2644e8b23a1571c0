#pragma once

#include <filesystem>
#include <string>

#include "common/unique_fd.h"

namespace KELVORAN_Timestamp {

// The lock that keeps one agent per user and home, whatever session bus each is on: a write lock
// on the whole of the file "agent.lock" in the agent's home, held while this object lives. An open
// file description lock (F_OFD_SETLK), or a classic POSIX record lock where the kernel has none;
// both are record locks that an NFS home carries to its server, so agents of one home on two
// machines see each other's. The kernel lets go of it when the process ends, however it ends: a
// lock file left by a killed agent blocks nobody.
//
// The file also names the machine whose agent first used the home's store (storeBelongsTo()).
// Construct on any thread; the object is then used by one thread at a time.
class AgentLock final {
 public:
  enum class State {
    held,                // this process holds the lock
    heldByAnotherAgent,  // another agent of the same home holds it
    unavailable,         // the file cannot be opened or locked: refusal() says why
  };

  // Opens "agent.lock" in `home` (made as openPrivateFolder() makes it), 0600 when made, and
  // tries to lock it, never waiting. A symbolic link, FIFO, device, folder or another user's file
  // in its place is refused without being written through or blocked on. Logs nothing.
  explicit AgentLock(const std::filesystem::path& home);
  ~AgentLock();
  AgentLock(const AgentLock&) = delete;
  AgentLock& operator=(const AgentLock&) = delete;

  State state() const { return current; }
  // A short English text ending in the path, when unavailable.
  const std::string& refusal() const { return why; }

  // Whether the home's store is that of the machine `machine` (this machine's identifier): true
  // when the lock file names that machine, or names none yet and is now made to name it; false
  // when it names another. Asked also when the file is open but its file system refuses locks.
  // True when nothing can be told: `machine` empty (unknown), or no lock file that could be
  // opened. Never written while another agent holds the lock.
  bool storeBelongsTo(const std::string& machine);

 private:
  UniqueFd file;
  State current = State::unavailable;
  std::string why;
};

}  // namespace KELVORAN_Timestamp
