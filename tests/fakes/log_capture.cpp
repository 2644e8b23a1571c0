/*
 * Gives a test a private log folder and turns the text written there back into structured lines. A
 * capture installs the process-wide sink, then redirects XDG_STATE_HOME; lines() reads the files
 * from disk on each call, and entries() flattens its result for comparison. The variable belongs
 * to the whole process, so overlapping captures must end in reverse order of creation, or a stale
 * value is put back.
 */
#include "tests/fakes/log_capture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/clock.h"
#include "diagnostics/log.h"

namespace KELVORAN_Timestamp::fakes {

namespace {

class WallClock final : public Clock {
 public:
  Date now() override { return std::chrono::system_clock::now(); }
};

}  // namespace

void useAgentLog() {
  // Neither object is ever deleted, so a thread logging during process exit still finds a live
  // sink; repeated calls install the same one.
  static DailyLogSink& sink = *new DailyLogSink(*new WallClock);
  setLogSink(&sink);
}

LogCapture::LogCapture() {
  useAgentLog();
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvoran-log-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  home = pattern;
  // Copied before setenv(), which may invalidate the pointer. The flag keeps a variable that was
  // set but empty apart from an unset one.
  if (const char* old = std::getenv("XDG_STATE_HOME"); old != nullptr) {
    previous = old;
    hadPrevious = true;
  }
  ::setenv("XDG_STATE_HOME", home.c_str(), 1);
}

LogCapture::~LogCapture() {
  if (hadPrevious) {
    ::setenv("XDG_STATE_HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

std::filesystem::path LogCapture::logFolder() const {
  return home / "kelvoran-timestamp" / "Library" / "Logs";
}

namespace {

// "yyyy/MM/dd HH:mm:ss - <message>  at <function>(<line>)"; a line of another form (a physical
// line inside a multi-line message) comes back whole as the message.
LogLine parseLogLine(const std::string& raw) {
  constexpr std::size_t kTimeLength = 19;
  const std::size_t at = raw.rfind("  at ");
  const std::size_t open = raw.rfind('(');
  const bool wellFormed = raw.size() > kTimeLength + 3 && raw.compare(kTimeLength, 3, " - ") == 0 &&
                          at != std::string::npos && at >= kTimeLength + 3 &&
                          open != std::string::npos && open > at && raw.back() == ')';
  if (!wellFormed) {
    return {"", raw, "", 0};
  }
  const std::string number = raw.substr(open + 1, raw.size() - open - 2);
  if (number.empty() || number.find_first_not_of("-0123456789") != std::string::npos) {
    return {"", raw, "", 0};
  }
  return {raw.substr(0, kTimeLength), raw.substr(kTimeLength + 3, at - kTimeLength - 3),
          raw.substr(at + 5, open - at - 5), std::stoll(number)};
}

}  // namespace

std::vector<LogLine> LogCapture::lines() const {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // A missing folder sets the error and yields no entries, so the result is then empty instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(logFolder(), error)) {
    files.push_back(entry.path());
  }
  // Directory order is unspecified, hence the sort by name.
  std::sort(files.begin(), files.end());

  std::vector<LogLine> parsed;
  for (const auto& file : files) {
    std::istringstream content(readFile(file));
    std::string raw;
    while (std::getline(content, raw)) {
      parsed.push_back(parseLogLine(raw));
    }
  }
  return parsed;
}

std::vector<std::string> LogCapture::entries() const {
  std::vector<std::string> result;
  for (const LogLine& line : lines()) {
    result.push_back(line.message + "  at " + line.function);
  }
  return result;
}

void LogCapture::clear() {
  std::error_code ignored;
  std::filesystem::remove_all(logFolder(), ignored);
}

}  // namespace KELVORAN_Timestamp::fakes
