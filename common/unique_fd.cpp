/*
 * Closes or hands on the one descriptor held, with -1 meaning none.
 */
#include "common/unique_fd.h"

#include <unistd.h>

namespace KELVORAN_Timestamp {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // Emptying `other` first leaves a single owner to close it.
    reset(other.release());
  }
  return *this;
}

int UniqueFd::release() {
  const int released = fd;
  fd = -1;
  return released;
}

void UniqueFd::reset(int replacement) {
  if (fd >= 0) {
    ::close(fd);
  }
  fd = replacement;
}

}  // namespace KELVORAN_Timestamp
