/*
 * Keeps a bounded queue of confirmed keys, with one mutex around both noting and lookup.
 */
#include "shell/confirmed_stamps.h"

#include <algorithm>

namespace KELVORAN_Timestamp {

void ConfirmedStamps::confirmed(const std::string& key) {
  const std::lock_guard lock(mutex);
  latest.push_back(key);
  // A repeated key takes a slot of its own.
  if (latest.size() > kKept) {
    latest.pop_front();
  }
}

bool ConfirmedStamps::wasConfirmed(const std::string& key) const {
  const std::lock_guard lock(mutex);
  return std::find(latest.begin(), latest.end(), key) != latest.end();
}

}  // namespace KELVORAN_Timestamp
