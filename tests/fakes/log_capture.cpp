#include "tests/fakes/log_capture.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace KELVORAN_Timestamp::testing {

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvoran-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  folder = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const char* value) : name(std::move(name)) {
  if (const char* old = std::getenv(this->name.c_str()); old != nullptr) {
    previous = old;
    hadPrevious = true;
  }
  if (value == nullptr) {
    ::unsetenv(this->name.c_str());
  } else {
    ::setenv(this->name.c_str(), value, 1);
  }
  ::tzset();
}

ScopedEnvironment::~ScopedEnvironment() {
  if (hadPrevious) {
    ::setenv(name.c_str(), previous.c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  ::tzset();
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

LogCapture::LogCapture() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvoran-log-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  home = pattern;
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

std::vector<LogLine> LogCapture::lines() const {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(logFolder(), error)) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  static const std::regex kLine(
      R"(^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) - ([\s\S]*)  at ([\s\S]*)\((-?\d+)\)$)");
  std::vector<LogLine> parsed;
  for (const auto& file : files) {
    std::istringstream content(readFile(file));
    std::string raw;
    while (std::getline(content, raw)) {
      std::smatch match;
      if (std::regex_match(raw, match, kLine)) {
        parsed.push_back({match[1], match[2], match[3], std::stoll(match[4])});
      } else {
        parsed.push_back({"", raw, "", 0});
      }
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

}  // namespace KELVORAN_Timestamp::testing
