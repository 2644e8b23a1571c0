#pragma once

#include <string_view>

namespace KELVORAN_Timestamp {

// Standard output; every line is flushed at once, or dropped when the stream cannot take it
// then: writeLine() never waits for a reader. Main thread only.
class StandardOutput {
 public:
  StandardOutput() = default;
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;
  virtual ~StandardOutput() = default;
  virtual void writeLine(std::string_view line) = 0;
};

}  // namespace KELVORAN_Timestamp
