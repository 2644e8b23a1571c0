// This machine's tag for the agent: the app-specific HMAC of /etc/machine-id, never the ID itself,
// and none for a file that holds no ID.

#include "platform/linux/session/machine_tag.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "tests/fakes/delegate_fixture.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

// One content of the ID file and the tag it must give; an empty tag means that the file yields
// none.
struct TagRow {
  const char* name;
  std::optional<std::string> content;  // none: no file at all
  std::string tag;
  friend void PrintTo(const TagRow& row, std::ostream* out) { *out << row.name; }
};

class MachineTagTest : public ::testing::TestWithParam<TagRow> {};

TEST_P(MachineTagTest, IsTheAppSpecificHashOfAWellFormedId) {
  const TagRow& row = GetParam();
  TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "machine-id";
  // Without content nothing is written, so the path names a file that does not exist. That differs
  // from the "empty" row, whose file is there with no bytes in it.
  if (row.content) {
    writeFile(file, *row.content);
  }
  // The rows without the line feed and in upper case expect the first row's tag, so the hash must
  // be taken over the ID's value and not over the file's text.
  EXPECT_EQ(machineTag(file), row.tag);
}

// The expected tags are Python's hmac.new(bytes.fromhex(id), bytes.fromhex(app id), sha256).
INSTANTIATE_TEST_SUITE_P(
    Rows, MachineTagTest,
    ::testing::Values(TagRow{"an ID and its line feed", "0123456789abcdef0123456789abcdef\n",
                             "8860307ad9ff90b0a9646a1ac7db6f75"},
                      TagRow{"another ID", "fedcba9876543210fedcba9876543210\n",
                             "540be007c22ac9750069e82cb25c28a3"},
                      TagRow{"without the line feed", "0123456789abcdef0123456789abcdef",
                             "8860307ad9ff90b0a9646a1ac7db6f75"},
                      TagRow{"upper case", "0123456789ABCDEF0123456789ABCDEF\n",
                             "8860307ad9ff90b0a9646a1ac7db6f75"},
                      TagRow{"no file", std::nullopt, ""}, TagRow{"empty", "", ""},
                      TagRow{"uninitialized", "uninitialized\n", ""},
                      TagRow{"one digit short", "0123456789abcdef0123456789abcde\n", ""},
                      TagRow{"not hexadecimal", "0123456789abcdef0123456789abcdeg\n", ""},
                      TagRow{"more after it", "0123456789abcdef0123456789abcdef\nx", ""},
                      TagRow{"all zeros", "00000000000000000000000000000000\n", ""}),
    RowName());

// Opening a FIFO for reading normally blocks until a writer opens it. None ever does here, so a
// plain blocking open would hang this test instead of failing it.
TEST(MachineTagFifoTest, AFifoInTheFilesPlaceGivesNoneWithoutBlocking) {
  TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "machine-id";
  // Has to be an ASSERT: had the FIFO not been made, the missing file would give an empty tag too,
  // and the test would pass without having tried one.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(machineTag(file), "");
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
