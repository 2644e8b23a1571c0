// The agent's lock in its home: held by one holder at a time, in this process or another, let go
// of with its holder however that ends, never opened through what stands in a lock file's place,
// and the machine that the home's store belongs to.

#include "platform/linux/system/agent_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "tests/fakes/child_processes.h"
#include "tests/fakes/delegate_fixture.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp {
namespace {

namespace fs = std::filesystem;
using fakes::readFile;
using fakes::TemporaryFolder;
using fakes::writeFile;
using State = AgentLock::State;

// Two different identifiers of the full 32 digits: being of equal length, they can be told apart
// by content alone.
constexpr char kThisMachine[] = "0123456789abcdef0123456789abcdef";
constexpr char kOtherMachine[] = "fedcba9876543210fedcba9876543210";

class AgentLockTest : public ::testing::Test {
 protected:
  // Neither "state" nor the folder below it exists when a test starts, so constructing an
  // AgentLock here also has to make the home.
  fs::path home() const { return root.path() / "state" / "kelvoran-timestamp"; }
  fs::path lockFile() const { return home() / "agent.lock"; }

  TemporaryFolder root;
};

TEST_F(AgentLockTest, OneHolderAtATimeUntilItLetsGo) {
  // On the heap so that the test can end this holder midway with reset() while the fixture lives
  // on.
  auto first = std::make_unique<AgentLock>(home());
  ASSERT_EQ(first->state(), State::held) << first->refusal();
  struct stat status {};
  ASSERT_EQ(::stat(lockFile().c_str(), &status), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type, which the next
  // check looks at.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(status.st_mode));

  // A second open of the file, as another agent's would be.
  EXPECT_EQ(AgentLock(home()).state(), State::heldByAnotherAgent);
  // The temporary of the check before has closed its descriptor by now. A classic record lock
  // would be lost with that close, although `first` still has its own descriptor open.
  EXPECT_EQ(AgentLock(home()).state(), State::heldByAnotherAgent) << "the failed try let it go";

  // Destroying the object closes its descriptor, and that alone releases the lock: the destructor
  // has no unlocking step.
  first.reset();
  EXPECT_EQ(AgentLock(home()).state(), State::held);
}

// Forks a child that takes the lock and waits to be killed; returns its pid once it has tried.
pid_t childHoldingTheLock(const fs::path& home, State& childState) {
  // The child reports its state as one byte through this pipe. The parent's read waits for that
  // byte, so the lock has been tried before the function returns, without any sleep.
  int ready[2];
  if (::pipe(ready) != 0) {
    return -1;
  }
  // The child inherits copies of the parent's descriptors, which share their open file
  // descriptions and so their locks. It must therefore construct its own AgentLock, whose new open
  // of the file conflicts with a lock the parent holds.
  const pid_t child = ::fork();
  if (child == 0) {
    fakes::endWithParentProcess();
    ::close(ready[0]);
    AgentLock lock(home);
    const char state = static_cast<char>(lock.state());
    if (::write(ready[1], &state, 1) != 1) {
      ::_exit(1);
    }
    // Never left, so `lock` is not destroyed and the child never runs on into the parent's test
    // code. Only a signal ends it.
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  // -1 is no enumerator of State. If the child dies before writing, the read meets end of file,
  // because the parent has closed its own write end, and the caller's comparison then fails
  // instead of hanging.
  char state = -1;
  if (::read(ready[0], &state, 1) != 1) {
    state = -1;
  }
  ::close(ready[0]);
  childState = static_cast<State>(state);
  return child;
}

TEST_F(AgentLockTest, AnotherProcessesLockBlocksUntilThatProcessIsKilled) {
  State childState = State::unavailable;
  const pid_t child = childHoldingTheLock(home(), childState);
  ASSERT_GT(child, 0);
  ASSERT_EQ(childState, State::held);
  EXPECT_EQ(AgentLock(home()).state(), State::heldByAnotherAgent);

  // SIGKILL: no destructor runs; the lock file stays behind.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // kill() only sends the signal. Once the child is reaped it has ended and its descriptors are
  // closed, so the lock taken below cannot race with its exit.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(fs::exists(lockFile()));
  EXPECT_EQ(AgentLock(home()).state(), State::held);
}

TEST_F(AgentLockTest, ALockHeldHereBlocksAnotherProcess) {
  const AgentLock lock(home());
  ASSERT_EQ(lock.state(), State::held);
  State childState = State::unavailable;
  const pid_t child = childHoldingTheLock(home(), childState);
  // Must stop the test before kill(): the helper returns -1 on failure, and kill(-1, SIGKILL)
  // would signal every process this user may signal.
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(childState, State::heldByAnotherAgent);
}

struct StandInRow {
  const char* name;
  // Run once the home exists and before the AgentLock is constructed; `elsewhere` lies outside the
  // home, as a target for links.
  std::function<void(const fs::path& lockFile, const fs::path& elsewhere)> put;
  const char* refusal;    // the start of the refusal
  bool elsewhereIsAFile;  // the row put a file "elsewhere", holding "kept\n"
  // GoogleTest finds this by argument-dependent lookup and prints the row's name rather than its
  // raw bytes.
  friend void PrintTo(const StandInRow& row, std::ostream* out) { *out << row.name; }
};

class AgentLockStandInTest : public ::testing::TestWithParam<StandInRow> {};

TEST_P(AgentLockStandInTest, IsRefusedWithoutBlockingOrWritingThroughIt) {
  const StandInRow& row = GetParam();
  TemporaryFolder root;
  const fs::path home = root.path() / "kelvoran-timestamp";
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(home);
  row.put(home / "agent.lock", elsewhere);

  // A FIFO that were opened to block would hold the test here.
  AgentLock lock(home);
  EXPECT_EQ(lock.state(), State::unavailable);
  EXPECT_TRUE(lock.refusal().starts_with(row.refusal)) << lock.refusal();
  EXPECT_TRUE(lock.refusal().ends_with("[" + (home / "agent.lock").string() + "]"))
      << lock.refusal();
  // With no descriptor open, storeBelongsTo() answers before it reads or writes anything.
  EXPECT_TRUE(lock.storeBelongsTo(kThisMachine)) << "nothing can be told";
  // Nothing was made or written through the stand-in.
  if (row.elsewhereIsAFile) {
    EXPECT_EQ(readFile(elsewhere), "kept\n");
  } else {
    // symlink_status() does not follow links, so even a dangling link at `elsewhere` would count
    // as something made there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AgentLockStandInTest,
    ::testing::Values(StandInRow{"a symbolic link to a file",
                                 [](const fs::path& lock, const fs::path& elsewhere) {
                                   writeFile(elsewhere, "kept\n");
                                   fs::create_symlink(elsewhere, lock);
                                 },
                                 "a symbolic link", true},
                      StandInRow{"a dangling symbolic link",
                                 [](const fs::path& lock, const fs::path& elsewhere) {
                                   // The target does not exist: an open that followed the link and
                                   // was allowed to create would make it, which the test's last
                                   // check would notice.
                                   fs::create_symlink(elsewhere, lock);
                                 },
                                 "a symbolic link", false},
                      StandInRow{"a FIFO",
                                 [](const fs::path& lock, const fs::path&) {
                                   ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
                                 },
                                 "not a regular file", false},
                      StandInRow{"a folder",
                                 [](const fs::path& lock, const fs::path&) {
                                   fs::create_directories(lock);
                                 },
                                 "not a regular file", false},
                      StandInRow{"another user's file",
                                 [](const fs::path& lock, const fs::path&) {
                                   writeFile(lock, "");
                                   // Giving a file away takes root or CAP_CHOWN; without it this
                                   // row fails here.
                                   ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
                                 },
                                 "owned by another user (uid 65534)", false}),
    fakes::RowName());

struct MachineRow {
  const char* name;
  // No value means that no lock file exists beforehand; an empty string means one that exists with
  // no record in it.
  std::optional<std::string> before;  // the lock file's content before, if there is one
  std::string machine;                // this machine's identifier
  bool belongs;
  std::string after;  // the lock file's content after
  friend void PrintTo(const MachineRow& row, std::ostream* out) { *out << row.name; }
};

class AgentLockMachineTest : public ::testing::TestWithParam<MachineRow> {};

TEST_P(AgentLockMachineTest, TheStoreBelongsToTheMachineTheLockFileNames) {
  const MachineRow& row = GetParam();
  TemporaryFolder root;
  const fs::path home = root.path() / "kelvoran-timestamp";
  if (row.before) {
    writeFile(home / "agent.lock", *row.before);
  }
  AgentLock lock(home);
  ASSERT_EQ(lock.state(), State::held) << lock.refusal();
  EXPECT_EQ(lock.storeBelongsTo(row.machine), row.belongs);
  // On first use the first call writes the 32 digits and a line feed; this one reads those 33
  // bytes back, strips the line feed and finds the names equal.
  EXPECT_EQ(lock.storeBelongsTo(row.machine), row.belongs) << "asked a second time";
  EXPECT_EQ(readFile(home / "agent.lock"), row.after);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AgentLockMachineTest,
    ::testing::Values(MachineRow{"first use names this machine", std::nullopt, kThisMachine, true,
                                 std::string(kThisMachine) + "\n"},
                      MachineRow{"a lock file naming none yet", "", kThisMachine, true,
                                 std::string(kThisMachine) + "\n"},
                      MachineRow{"this machine", std::string(kThisMachine) + "\n", kThisMachine,
                                 true, std::string(kThisMachine) + "\n"},
                      MachineRow{"another machine", std::string(kOtherMachine) + "\n", kThisMachine,
                                 false, std::string(kOtherMachine) + "\n"},
                      MachineRow{"this machine unknown", std::nullopt, "", true, ""},
                      MachineRow{"this machine unknown and another named",
                                 std::string(kOtherMachine) + "\n", "", true,
                                 std::string(kOtherMachine) + "\n"}),
    fakes::RowName());

TEST_F(AgentLockTest, AnAgentThatFindsTheLockHeldWritesNoMachine) {
  const AgentLock holder(home());
  ASSERT_EQ(holder.state(), State::held);
  AgentLock second(home());
  ASSERT_EQ(second.state(), State::heldByAnotherAgent);
  // Answered from the state alone, before the file is read. The holder has not named a machine, so
  // a call that went further would find an empty record and write kOtherMachine into it.
  EXPECT_TRUE(second.storeBelongsTo(kOtherMachine));
  EXPECT_EQ(readFile(lockFile()), "");
}

}  // namespace
}  // namespace KELVORAN_Timestamp
