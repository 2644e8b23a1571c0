#pragma once

#include <thread>

namespace KELVORAN_Timestamp {

// Remembers the thread it was made on. Code that must run on that thread asserts
// `assert(checker.calledOnValidThread())`: assert() is active in the debug and sanitizer builds,
// so a step that reaches main-thread state from another thread stops there, with its stack, and
// costs nothing in the shipped build. Safe to call from any thread.
class ThreadChecker final {
 public:
  ThreadChecker() = default;

  bool calledOnValidThread() const { return std::this_thread::get_id() == owner; }

 private:
  const std::thread::id owner = std::this_thread::get_id();
};

}  // namespace KELVORAN_Timestamp
