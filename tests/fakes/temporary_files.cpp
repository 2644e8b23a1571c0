/*
 * Undoes a test's changes to disk and environment through destructors, and reads or writes whole
 * files as raw bytes.
 */
#include "tests/fakes/temporary_files.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace KELVORAN_Timestamp::fakes {

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvoran-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  folder = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const char* value) : name(std::move(name)) {
  // The parameter of the same name has been moved from by now, so the member must be named through
  // this.
  if (const char* old = std::getenv(this->name.c_str()); old != nullptr) {
    previous = old;
    hadPrevious = true;
  }
  // A null value removes the variable for the scope. tzset() follows either way, so a changed TZ
  // reaches the C library at once.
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

void writeFile(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

}  // namespace KELVORAN_Timestamp::fakes
