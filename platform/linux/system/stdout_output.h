#pragma once

#include <string_view>

#include "platform/desktop.h"

namespace KELVORAN_Timestamp {

// The process's standard output, flushed after every line.
class StdoutOutput final : public StandardOutput {
 public:
  void writeLine(std::string_view line) override;
};

}  // namespace KELVORAN_Timestamp
