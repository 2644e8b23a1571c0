/*
 * Loads a whole file in two steps that share one RegularFile. The open yields either a descriptor
 * with its size or a problem, so callers check the problem before reading. The read then moves
 * that descriptor's position and records its own failure in the same struct.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace KELVORAN_Timestamp {

namespace {

RegularFile refused(FileProblem problem, std::string systemError = {}) {
  RegularFile file;
  file.problem = problem;
  file.systemError = std::move(systemError);
  return file;
}

}  // namespace

RegularFile openRegularFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return refused(FileProblem::unreadable, std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return refused(FileProblem::notRegular);
  }
  RegularFile file;
  file.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // The || stops at the first failure, so errno belongs to the call that failed.
  if (!file.fd || ::fstat(file.fd.get(), &status) != 0) {
    return refused(FileProblem::unreadable, std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return refused(FileProblem::notRegular);
  }
  file.size = static_cast<std::uintmax_t>(status.st_size);
  return file;
}

bool readToEnd(RegularFile& file, std::size_t limit, std::string& contents) {
  contents.clear();
  if (file.size > limit) {
    file.problem = FileProblem::tooLarge;
    return false;
  }
  // Reserving after the size check keeps the allocation within limit and the cast lossless.
  contents.reserve(static_cast<std::size_t>(file.size));
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = ::read(file.fd.get(), buffer.data(), buffer.size());
    if (got == 0) {
      return true;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      file.problem = FileProblem::unreadable;
      file.systemError = std::strerror(errno);
      return false;
    }
    // contents never exceeds limit, so the subtraction cannot wrap. With limit 10 and 8 bytes
    // held, a read of 3 fails and contents keeps the 8.
    if (static_cast<std::size_t>(got) > limit - contents.size()) {
      file.problem = FileProblem::tooLarge;
      return false;
    }
    contents.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace KELVORAN_Timestamp
