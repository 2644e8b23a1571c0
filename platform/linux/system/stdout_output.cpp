#include "platform/linux/system/stdout_output.h"

#include <cstdio>
#include <string>

namespace KELVORAN_Timestamp {

void StdoutOutput::writeLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Whoever reads the base URL from a pipe needs it now, not when the buffer fills.
  std::fflush(stdout);
}

}  // namespace KELVORAN_Timestamp
