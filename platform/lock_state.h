#pragma once

#include <optional>

namespace KELVORAN_Timestamp {

// Desktops report one lock through several sources (two object paths, the screensaver and
// logind's LockedHint). This keeps the locked state and lets through only changes of it: the
// first source to report a change wins, later reports of the same state are dropped.
class LockState final {
 public:
  // `initiallyLocked`: the session's LockedHint when known; unlocked otherwise. The starting
  // state is not a change.
  explicit LockState(bool initiallyLocked = false) : locked(initiallyLocked) {}

  // A source reports `nowLocked`; returns the new state when it is a change, none otherwise.
  std::optional<bool> report(bool nowLocked) {
    if (nowLocked == locked) {
      return std::nullopt;
    }
    locked = nowLocked;
    return locked;
  }

  bool isLocked() const { return locked; }

 private:
  bool locked;
};

}  // namespace KELVORAN_Timestamp
