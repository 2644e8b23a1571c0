#pragma once

namespace KELVORAN_Timestamp {

// What the launch starts once the status item is up: the sources that the item need not wait for
// but that the observers and the launch stamp rely on (in the agent, the store, the system bus,
// the lock and session sources, the inhibitors, the HTTPS session, NetworkManager's watch).
class LateStart {
 public:
  LateStart() = default;
  LateStart(const LateStart&) = delete;
  LateStart& operator=(const LateStart&) = delete;
  virtual ~LateStart() = default;

  // Called once, on the main thread, by the launch sequence right after it has put up the status
  // item and its menu and before it registers its observers. Returns once everything is started:
  // the store open, the lock state read, the inhibitors held.
  virtual void startAfterTrayItem() = 0;
};

}  // namespace KELVORAN_Timestamp
