#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/unique_fd.h"

namespace KELVORAN_Timestamp {

// What stood in the way of reading a file.
enum class FileProblem { none, unreadable, notRegular, tooLarge };

// A regular file opened for reading, or why it is not.
struct RegularFile {
  UniqueFd fd;              // open when `problem` is none
  std::uintmax_t size = 0;  // as fstat() saw it once open
  FileProblem problem = FileProblem::none;
  std::string systemError;  // unreadable: strerror() of the call that failed
};

// Opens `path` for reading if it names a regular file, for a file that someone else may have put
// in the agent's way: looked at before the open, so that a device named by mistake is never
// opened; opened without blocking (O_NONBLOCK), so that a FIFO swapped in meanwhile opens at once
// instead of waiting for a writer, and without taking a terminal; looked at again once open, since
// the name may have been given to another file in between. A symbolic link is followed. Any
// thread.
RegularFile openRegularFile(const std::string& path);

// Reads `file` from where its descriptor stands to its end into `contents`, as long as that is at
// most `limit` bytes (its size at the open, and what is read, since it may grow meanwhile); false,
// with `file.problem` set to unreadable or tooLarge, when it is not. Interrupted reads are taken up
// again.
bool readToEnd(RegularFile& file, std::size_t limit, std::string& contents);

}  // namespace KELVORAN_Timestamp
