#include "diagnostics/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "common/app_home.h"
#include "common/clock.h"
#include "common/date_pattern.h"
#include "common/local_time.h"
#include "common/private_files.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr std::string_view kLogOperation = "log(message:function:line:)";

std::atomic<LogSink*> logSink{nullptr};

std::string lineText(std::string_view time, std::string_view message, std::string_view function,
                     std::int64_t line) {
  std::string text(time);
  text += " - ";
  text += message;
  text += "  at ";
  text += function;
  text += '(';
  text += std::to_string(line);
  text += ")\n";
  return text;
}

}  // namespace

void LogFile::write(const std::filesystem::path& directory, Date now, std::string_view message,
                    std::string_view function, std::int64_t line) {
  // The file's date and the line's time from one reading of the clock and of the zone, so a line
  // always lands in the file of its own date. The two patterns are compiled once: a line is
  // written far more often than anything else the agent does.
  static const std::optional<DatePattern> kFileDate = DatePattern::compile("yyyy-MM-dd");
  static const std::optional<DatePattern> kLineTime = DatePattern::compile("yyyy/MM/dd HH:mm:ss");
  const auto second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
  const std::optional<LocalTime> local = localTimeAt(static_cast<std::time_t>(second.count()));
  if (!local) {
    return;
  }
  const std::string time = kLineTime->render(local->wall);
  const std::string name = "kelvoran-timestamp-" + kFileDate->render(local->wall) + ".log";
  std::string path = directory.native();
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  path += name;
  const std::string text = lineText(time, message, function, line);

  // Held across the write: another thread must not close or replace the descriptor meanwhile (its
  // number could be reused by another file, which would get the line).
  const std::lock_guard lock(mutex);
  if (!file || path != openPath || !stillAtPath(path)) {
    open(directory, name, path, time);
    if (!file) {
      return;
    }
  }
  // One write per line: O_APPEND makes each whole line land after the last, even when another
  // process logs at once. A short or failed write is not retried.
  [[maybe_unused]] const ssize_t written = ::write(file.get(), text.data(), text.size());
}

// One lstat() a line: the path still names the file held open. Not following a link at the path
// matters: a link put there, even to this very file, is a new file to open and refuse.
bool LogFile::stillAtPath(const std::string& path) const {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

void LogFile::open(const std::filesystem::path& directory, const std::string& name,
                   const std::string& path, const std::string& time) {
  file.reset();
  openPath.clear();
  std::string refusal;
  std::error_code error;
  const UniqueFd folder = openPrivateFolder(directory, refusal, error);
  if (!folder) {
    sayRefusal("Log folder refused, " + refusal, time);
    return;
  }
  UniqueFd opened = openPrivateFileForAppend(folder.get(), name, path, refusal);
  struct stat status {};
  if (!opened || ::fstat(opened.get(), &status) != 0) {
    sayRefusal("Log file refused, " + refusal, time);
    return;
  }
  file = std::move(opened);
  openPath = path;
  device = status.st_dev;
  inode = status.st_ino;
  refusalSaid.clear();
}

// A refused log cannot hold its own refusal: standard error gets it, once.
void LogFile::sayRefusal(const std::string& text, const std::string& time) {
  if (text == refusalSaid) {
    return;
  }
  refusalSaid = text;
  const std::string line = lineText(time, text, kLogOperation, __LINE__);
  if (standardError) {
    standardError(std::string_view(line).substr(0, line.size() - 1));
    return;
  }
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

void writeLogLine(const std::filesystem::path& directory, Date now, std::string_view message,
                  std::string_view function, std::int64_t line) {
  LogFile file;
  file.write(directory, now, message, function, line);
}

void setLogSink(LogSink* sink) {
  logSink.store(sink, std::memory_order_release);
}

void log(std::string_view message, std::string_view function, std::int64_t line) {
  if (LogSink* sink = logSink.load(std::memory_order_acquire)) {
    sink->write(message, function, line);
  }
}

void DailyLogSink::write(std::string_view message, std::string_view function, std::int64_t line) {
  file.write(logDirectory(), clock.now(), message, function, line);
}

void log(std::string_view message, std::string_view function, std::source_location where) {
  log(message, function, static_cast<std::int64_t>(where.line()));
}

}  // namespace KELVORAN_Timestamp
