#include "diagnostics/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "common/app_home.h"
#include "common/date_format.h"
#include "common/private_files.h"

namespace KELVORAN_Timestamp {

void writeLogLine(const std::filesystem::path& directory, Date now, std::string_view message,
                  std::string_view function, std::int64_t line) {
  std::error_code ignored;
  createPrivateFolders(directory, ignored);

  const std::filesystem::path file =
      directory / ("kelvoran-timestamp-" + formatDate(now, "yyyy-MM-dd") + ".log");

  std::string text = formatDate(now, "yyyy/MM/dd HH:mm:ss");
  text += " - ";
  text += message;
  text += "  at ";
  text += function;
  text += '(';
  text += std::to_string(line);
  text += ")\n";

  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) {
    return;
  }
  // One write per line: O_APPEND makes each whole line land after the last, even when several
  // threads or processes log at once. A short or failed write is not retried.
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void log(std::string_view message, std::string_view function, std::int64_t line) {
  writeLogLine(logDirectory(), std::chrono::system_clock::now(), message, function, line);
}

void log(std::string_view message, std::string_view function, std::source_location where) {
  log(message, function, static_cast<std::int64_t>(where.line()));
}

}  // namespace KELVORAN_Timestamp
