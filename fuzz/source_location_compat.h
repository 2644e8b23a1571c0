// Force-included by fuzz/CMakeLists.txt only when the compiler cannot compile libstdc++'s own
// <source_location>: that header needs __builtin_source_location, which clang has from version 15
// on, and otherwise declares nothing. This stand-in has the same interface and, like the original,
// reports the line of the call that a defaulted `current()` argument belongs to. It is never used
// by GCC builds.
#pragma once

#if defined(__clang__) && !__has_builtin(__builtin_source_location)

#include <cstdint>

namespace std {

struct source_location {
  // constexpr, not consteval: clang 14 rejects a consteval call in a default argument.
  static constexpr source_location current(std::uint_least32_t line = __builtin_LINE(),
                                           std::uint_least32_t column = __builtin_COLUMN(),
                                           const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION()) noexcept {
    source_location where;
    where.lineNumber = line;
    where.columnNumber = column;
    where.fileName = file;
    where.functionName = function;
    return where;
  }

  constexpr std::uint_least32_t line() const noexcept { return lineNumber; }
  constexpr std::uint_least32_t column() const noexcept { return columnNumber; }
  constexpr const char* file_name() const noexcept { return fileName; }
  constexpr const char* function_name() const noexcept { return functionName; }

 private:
  std::uint_least32_t lineNumber = 0;
  std::uint_least32_t columnNumber = 0;
  const char* fileName = "";
  const char* functionName = "";
};

}  // namespace std

#endif
