#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp::fakes {

// One parsed log line.
struct LogLine {
  std::string time;  // "yyyy/MM/dd HH:mm:ss"
  std::string message;
  std::string function;
  std::int64_t line = 0;
};

// Sends log() to the agent's own sink (DailyLogSink on the wall clock), as the agent's main does,
// for the rest of the process: a thread of an earlier test may still be logging through it.
void useAgentLog();

// Points the agent's home (XDG_STATE_HOME) at a fresh temporary folder for the lifetime of the
// object, sends log() to the agent's own sink (useAgentLog()) and reads back what it wrote there.
// Restores the variable and removes the folder at the end.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::filesystem::path& stateHome() const { return home; }
  std::filesystem::path logFolder() const;

  // Every line of every log file, files in date order.
  std::vector<LogLine> lines() const;
  // "message  at function" for each line, the form most tests compare.
  std::vector<std::string> entries() const;
  // Forgets what was logged so far.
  void clear();

 private:
  std::filesystem::path home;
  std::string previous;
  bool hadPrevious = false;
};

}  // namespace KELVORAN_Timestamp::fakes
