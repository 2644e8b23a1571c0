#include "diagnostics/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "common/date_format.h"
#include "common/private_files.h"

namespace KELVORAN_Timestamp {

void writeLogLine(const std::filesystem::path& directory, Date now, std::string_view message,
                  std::string_view function, std::int64_t line) {
  // The file's date and the line's time from one reading of the clock and of the zone, so a line
  // always lands in the file of its own date.
  const std::vector<std::string> dates = formatDates(now, {"yyyy-MM-dd", "yyyy/MM/dd HH:mm:ss"});
  const std::filesystem::path file = directory / ("kelvoran-timestamp-" + dates[0] + ".log");

  std::string text = dates[1];
  text += " - ";
  text += message;
  text += "  at ";
  text += function;
  text += '(';
  text += std::to_string(line);
  text += ")\n";

  // The folder is made when the file cannot be opened for the want of it: the same effect as
  // making it first on every call, without a system call of its own on every line.
  const auto open = [&file] {
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  };
  int fd = open();
  if (fd < 0 && errno == ENOENT) {
    std::error_code ignored;
    createPrivateFolders(directory, ignored);
    fd = open();
  }
  if (fd < 0) {
    return;
  }
  // One write per line: O_APPEND makes each whole line land after the last, even when several
  // threads or processes log at once. A short or failed write is not retried.
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void log(std::string_view message, std::string_view function, std::source_location where) {
  log(message, function, static_cast<std::int64_t>(where.line()));
}

}  // namespace KELVORAN_Timestamp
