#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "common/date.h"
#include "common/unique_fd.h"

namespace KELVORAN_Timestamp {

class Clock;

// Hands one line to the sink that main set (setLogSink()); with none set the line is dropped. May
// be called from any thread, at any time, also while the process ends.
void log(std::string_view message, std::string_view function, std::int64_t line);

// The same, with the caller's own source line:
//   log("terminateLater", "applicationShouldTerminate(_:)").
void log(std::string_view message, std::string_view function,
         std::source_location where = std::source_location::current());

// The day's log file, kept open between lines while its path leads to the same file: a line
// whose date or folder differs, or that finds the file moved, deleted or replaced (the path no
// longer names the file held open), opens the file at the path afresh. Folders and file are
// opened as openPrivateFolder() and openPrivateFileForAppend() open them; when they are refused,
// the line is lost and the refusal is said once on standard error, in the log's own line form,
// until a line is written again. Any thread may call write() at any time; lines of two threads
// go out one after the other, each in one write() in append mode.
class LogFile {
 public:
  // Writes one line, without its line feed, to standard error; it must not block (the log's
  // lock is held meanwhile) and may be called from any thread.
  using StandardError = std::function<void(std::string_view line)>;

  // `standardError` takes the refusals; without one they go to descriptor 2 in one write().
  explicit LogFile(StandardError standardError = {}) : standardError(std::move(standardError)) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // One log line for the clock reading `now` into the log folder `directory`.
  void write(const std::filesystem::path& directory, Date now, std::string_view message,
             std::string_view function, std::int64_t line);

 private:
  bool stillAtPath(const std::string& path) const;
  void open(const std::filesystem::path& directory, const std::string& name,
            const std::string& path, const std::string& time);
  void sayRefusal(const std::string& text, const std::string& time);

  const StandardError standardError;
  std::mutex mutex;  // guards everything below; the descriptor is shared by every thread's lines
  UniqueFd file;
  std::string openPath;
  dev_t device = 0;
  ino_t inode = 0;
  std::string refusalSaid;  // the refusal last said on standard error, until a line is written
};

// Where log() puts its lines.
class LogSink {
 public:
  LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  virtual ~LogSink() = default;

  // One line of log(); called from any thread, at any time.
  virtual void write(std::string_view message, std::string_view function, std::int64_t line) = 0;
};

// The sink of every log() call from now on; nullptr drops the lines, as before the first call.
// Set by main before its first line and before any other thread starts. The sink must outlive
// every log() call: the process's own is never destroyed, since a line logged while the process
// ends (another static's destructor, a thread not yet joined) must not find it gone.
void setLogSink(LogSink* sink);

// The agent's log: each line appended to the day's log file in logDirectory(), read again for
// every line,
//   "yyyy/MM/dd HH:mm:ss - <message>  at <function>(<line>)\n"
// in "kelvoran-timestamp-yyyy-MM-dd.log", both dates from one reading of `clock` (which must be
// safe from any thread). Never reports a failure: a line that cannot be written is lost. Each line
// reaches the file in one append-mode write through one kept LogFile.
class DailyLogSink final : public LogSink {
 public:
  // `standardError`: see LogFile.
  explicit DailyLogSink(Clock& clock, LogFile::StandardError standardError = {})
      : clock(clock), file(std::move(standardError)) {}

  void write(std::string_view message, std::string_view function, std::int64_t line) override;

 private:
  Clock& clock;
  LogFile file;
};

// One log line for the clock reading `now` into the log folder `directory`, through a file opened
// for this line alone; DailyLogSink is this with its clock, logDirectory() and a kept file.
void writeLogLine(const std::filesystem::path& directory, Date now, std::string_view message,
                  std::string_view function, std::int64_t line);

}  // namespace KELVORAN_Timestamp
