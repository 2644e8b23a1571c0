#pragma once

#include <filesystem>
#include <string>

namespace KELVORAN_Timestamp::fakes {

// A fresh temporary folder, removed with everything in it at the end.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return folder; }

 private:
  std::filesystem::path folder;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name;
  std::string previous;
  bool hadPrevious = false;
};

// The whole content of `file`; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

// Writes `content` to `file`, creating the missing folders.
void writeFile(const std::filesystem::path& file, const std::string& content);

}  // namespace KELVORAN_Timestamp::fakes
