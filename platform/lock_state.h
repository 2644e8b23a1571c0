#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace KELVORAN_Timestamp {

// Desktops report one lock through several sources (two object paths, the screensaver and
// logind's LockedHint). This keeps the locked state and lets through only changes of it: the
// first source to report a change wins, later reports of the same state are dropped.
//
// A locker that dies while locked (it crashed) says no unlock, but leaves no lock screen behind.
// So a lock reported by a connection that owns a locker's well-known bus name stands only while
// that connection keeps the name: once the name loses it, the lock ends as if unlocked. A report
// from a connection that owns no such name (dbus-send, logind, xscreensaver) stands until a source
// reports the unlock. Names and owners are as the bus spells them.
class LockState final {
 public:
  // `initiallyLocked`: the session's LockedHint when known; unlocked otherwise. The starting
  // state is not a change.
  explicit LockState(bool initiallyLocked = false) : locked(initiallyLocked) {}

  // A source reports `nowLocked`; returns the new state when it is a change, none otherwise.
  // `lockerNames`: for a lock, the lockers' well-known names that the reporting connection,
  // `reporter` (its unique name), owns now; each is then watched until the lock ends, also when
  // the report is no change (a locker that reports a lock logind reported first).
  std::optional<bool> report(bool nowLocked, const std::string& reporter = {},
                             const std::vector<std::string>& lockerNames = {}) {
    if (nowLocked) {
      for (const std::string& name : lockerNames) {
        lockers[name] = reporter;
      }
    }
    if (nowLocked == locked) {
      return std::nullopt;
    }
    locked = nowLocked;
    if (!locked) {
      lockers.clear();
    }
    return locked;
  }

  // The locker's name `name` is owned by `newOwner` now (empty: by nobody). Returns the unlock
  // (false) when a connection that reported the standing lock has lost the name; none otherwise.
  std::optional<bool> lockerNameOwnerChanged(const std::string& name, const std::string& newOwner) {
    const auto found = lockers.find(name);
    if (found == lockers.end() || found->second == newOwner) {
      return std::nullopt;
    }
    return report(false);
  }

  bool isLocked() const { return locked; }

 private:
  bool locked;
  std::map<std::string, std::string> lockers;  // watched name -> the reporter that owned it
};

}  // namespace KELVORAN_Timestamp
