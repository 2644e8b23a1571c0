/*
 * Feeds LockState a sequence of inputs and compares what each one lets through with an expected
 * list. A result holds the new locked state when it changed and is empty when nothing changed. The
 * first test uses plain lock and unlock reports; the second adds the reporting connection, the bus
 * names given with it and changes of a name's owner. Order matters, because each row runs its
 * inputs on one object.
 */
#include "platform/lock_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace KELVORAN_Timestamp {
namespace {

TEST(LockStateTest, LetsThroughOnlyChangesOfTheLockedState) {
  struct Row {
    const char* name;
    bool initiallyLocked;
    std::vector<bool> reports;
    // One entry for each report, in the same order; `std::nullopt` means that the report changed
    // nothing.
    std::vector<std::optional<bool>> changes;
  };
  const Row rows[] = {
      {"lock then unlock", false, {true, false}, {true, false}},
      {"one lock reported by three sources",
       false,
       {true, true, true, false, false},
       {true, std::nullopt, std::nullopt, false, std::nullopt}},
      {"unlocked at start is no change", false, {false, true}, {std::nullopt, true}},
      {"locked at start: the unlock is the first change",
       true,
       {true, false, true},
       {std::nullopt, false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh state for each row, so that only its own starting value and earlier reports count.
    LockState state(row.initiallyLocked);
    std::vector<std::optional<bool>> changes;
    for (bool report : row.reports) {
      changes.push_back(state.report(report));
    }
    EXPECT_EQ(changes, row.changes);
  }
}

// What a locker's bus name does to the standing lock. Each row's steps run on one LockState; a
// step returns what the state let through.
TEST(LockStateTest, ALockerThatLosesItsNameWhileItsLockStandsEndsTheLock) {
  using Step = std::function<std::optional<bool>(LockState&)>;
  const std::string gnome = "org.gnome.ScreenSaver";
  // The connection ":1.5" reports the lock together with the name it goes by; later owner changes
  // are judged against this pair.
  const Step lockByTheLocker = [&](LockState& s) { return s.report(true, ":1.5", {gnome}); };
  const Step lockByDbusSend = [](LockState& s) { return s.report(true, ":1.9"); };
  const Step lockByLogind = [](LockState& s) { return s.report(true); };
  const Step unlock = [](LockState& s) { return s.report(false); };
  // An empty new owner means that nobody holds the name any more.
  const Step lockerDies = [&](LockState& s) { return s.lockerNameOwnerChanged(gnome, ""); };
  const Step lockerReplaced = [&](LockState& s) { return s.lockerNameOwnerChanged(gnome, ":1.8"); };
  // The owner named here is the connection that reported the lock, so the lock must stand.
  const Step lockerKeepsIt = [&](LockState& s) { return s.lockerNameOwnerChanged(gnome, ":1.5"); };
  const Step otherLockerDies = [](LockState& s) {
    return s.lockerNameOwnerChanged("org.mate.ScreenSaver", "");
  };
  struct Row {
    const char* name;
    bool initiallyLocked;
    std::vector<Step> steps;
    std::vector<std::optional<bool>> changes;
  };
  // A report that changes nothing can still matter: after logind's lock, the locker's own report
  // returns `std::nullopt`, yet its death then returns false, so that second report must have tied
  // the lock to the name.
  const Row rows[] = {
      {"the locker dies while locked", false, {lockByTheLocker, lockerDies}, {true, false}},
      {"the locker's name passes to another connection while locked",
       false,
       {lockByTheLocker, lockerReplaced},
       {true, false}},
      {"the locker dies after the unlock",
       false,
       {lockByTheLocker, unlock, lockerDies},
       {true, false, std::nullopt}},
      {"a lock from a connection that owns no name, then the locker's name goes",
       false,
       {lockByDbusSend, lockerDies},
       {true, std::nullopt}},
      {"a new lock from dbus-send after the locker's lock ended",
       false,
       {lockByTheLocker, unlock, lockByDbusSend, lockerDies},
       {true, false, true, std::nullopt}},
      {"logind reports the lock first, then the locker, which dies",
       false,
       {lockByLogind, lockByTheLocker, lockerDies},
       {true, std::nullopt, false}},
      {"locked at start, the locker reports it and dies",
       true,
       {lockByTheLocker, lockerDies},
       {std::nullopt, false}},
      {"a name the lock does not stand on changes",
       false,
       {lockByTheLocker, otherLockerDies, lockerKeepsIt},
       {true, std::nullopt, std::nullopt}},
      {"the locker's death ends the lock once",
       false,
       {lockByTheLocker, lockerDies, lockerDies, unlock},
       {true, false, std::nullopt, std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LockState state(row.initiallyLocked);
    std::vector<std::optional<bool>> changes;
    for (const Step& step : row.steps) {
      changes.push_back(step(state));
    }
    EXPECT_EQ(changes, row.changes);
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp
