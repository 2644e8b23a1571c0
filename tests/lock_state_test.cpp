/*
 * Feeds sequences of lock reports to a LockState and checks that a report comes back as a change
 * when it differs from the state before it, and as nullopt when it repeats that state.
 */
#include "platform/lock_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace KELVORAN_Timestamp {
namespace {

TEST(LockStateTest, LetsThroughOnlyChangesOfTheLockedState) {
  struct Row {
    const char* name;
    bool initiallyLocked;
    std::vector<bool> reports;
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
    // A fresh object for each row, so the first report is compared with initiallyLocked: from
    // unlocked, {false, true} gives {nullopt, true}.
    LockState state(row.initiallyLocked);
    std::vector<std::optional<bool>> changes;
    for (bool report : row.reports) {
      changes.push_back(state.report(report));
    }
    EXPECT_EQ(changes, row.changes);
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp
