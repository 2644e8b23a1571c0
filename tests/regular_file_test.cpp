// Opening and reading a file that someone else may have put in the agent's way: whatever stands at
// the name, the call returns at once and says what it found.

#include "common/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "tests/fakes/delegate_fixture.h"
#include "tests/fakes/link_swapped_in_at_open.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

// The stream is a temporary, so it is flushed and closed by the end of the statement and the bytes
// are in the file before the caller opens it. Binary mode keeps the byte count equal to the
// string's length, which the limit rows depend on.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// One case: `make` sets up the folder, and the remaining fields say what opening and reading must
// then report.
struct FileRow {
  const char* name;
  // Puts what the row is about at `path`, inside `folder`.
  std::function<void(const std::filesystem::path& folder, const std::filesystem::path& path)> make;
  // The largest size that is still read, inclusive: the 13 bytes of kText pass with 13 and fail
  // with 12.
  std::size_t limit;
  // The problem expected after both steps, so a row may pass the open and get its problem from the
  // read.
  FileProblem problem;
  std::string contents;     // when read
  std::string systemError;  // when unreadable
  friend void PrintTo(const FileRow& row, std::ostream* out) { *out << row.name; }
};

class RegularFileTest : public ::testing::TestWithParam<FileRow> {};

TEST_P(RegularFileTest, ReadsARegularFileAndSaysWhatElseStandsAtTheName) {
  TemporaryFolder folder;
  const std::filesystem::path path = folder.path() / "file";
  GetParam().make(folder.path(), path);

  RegularFile file = openRegularFile(path);
  std::string contents;
  // A file over the limit is still a regular file, so the open succeeds and the tooLarge row comes
  // in here too. There readToEnd must return false and set `file.problem`, which is why the
  // problem is compared after this block.
  if (file.problem == FileProblem::none) {
    EXPECT_TRUE(file.fd);
    EXPECT_EQ(readToEnd(file, GetParam().limit, contents), GetParam().problem == FileProblem::none);
  }
  EXPECT_EQ(file.problem, GetParam().problem);
  // A refused read must leave `contents` empty, with no partial bytes: the tooLarge row goes
  // through readToEnd and still expects "".
  EXPECT_EQ(contents, GetParam().problem == FileProblem::none ? GetParam().contents : "");
  EXPECT_EQ(file.systemError, GetParam().systemError);
}

// Writes 13 bytes; the rows with limits 13 and 12 sit on either side of that boundary, so changing
// the text means changing them.
const auto kText = [](const std::filesystem::path&, const std::filesystem::path& path) {
  write(path, "TZif and more");
};

INSTANTIATE_TEST_SUITE_P(
    Rows, RegularFileTest,
    ::testing::Values(
        FileRow{"a regular file", kText, 100, FileProblem::none, "TZif and more", ""},
        FileRow{"exactly as large as the limit", kText, 13, FileProblem::none, "TZif and more", ""},
        FileRow{"one byte over the limit", kText, 12, FileProblem::tooLarge, "", ""},
        FileRow{"empty",
                [](const std::filesystem::path&, const std::filesystem::path& path) {
                  // The stream creates the file even with nothing to write. Zero bytes count as a
                  // successful read, not as a problem.
                  write(path, "");
                },
                100, FileProblem::none, "", ""},
        FileRow{"nothing there", [](const std::filesystem::path&, const std::filesystem::path&) {},
                100, FileProblem::unreadable, "", "No such file or directory"},
        FileRow{"a folder",
                [](const std::filesystem::path&, const std::filesystem::path& path) {
                  // POSIX lets a folder be opened for reading, so a successful open alone does not
                  // prove a regular file; the type has to be checked.
                  std::filesystem::create_directory(path);
                },
                100, FileProblem::notRegular, "", ""},
        FileRow{"a FIFO without a writer",
                [](const std::filesystem::path&, const std::filesystem::path& path) {
                  // Opening a FIFO for reading normally blocks until a writer appears, so a plain
                  // open would hang this row.
                  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                },
                100, FileProblem::notRegular, "", ""},
        FileRow{"a link to a device that never ends",
                [](const std::filesystem::path&, const std::filesystem::path& path) {
                  // Reading this device never reaches an end, so it has to be turned away by its
                  // type before any read.
                  std::filesystem::create_symlink("/dev/zero", path);
                },
                100, FileProblem::notRegular, "", ""},
        FileRow{"a link to a regular file",
                [](const std::filesystem::path& folder, const std::filesystem::path& path) {
                  write(folder / "target", "linked");
                  // The link is followed and its target's type counts: a link as such is no
                  // problem.
                  std::filesystem::create_symlink(folder / "target", path);
                },
                100, FileProblem::none, "linked", ""},
        FileRow{"a dangling link",
                [](const std::filesystem::path& folder, const std::filesystem::path& path) {
                  std::filesystem::create_symlink(folder / "gone", path);
                },
                100, FileProblem::unreadable, "", "No such file or directory"},
        FileRow{"a name below a file",
                [](const std::filesystem::path& folder, const std::filesystem::path& path) {
                  write(folder / "plain", "x");
                  // "plain" is a regular file, so resolving a name below it fails with a different
                  // system error than a missing target does. The link brings that failure to the
                  // fixed name the test opens.
                  std::filesystem::create_symlink(folder / "plain" / "below", path);
                },
                100, FileProblem::unreadable, "", "Not a directory"}),
    RowName());

// The name is given to a FIFO between the look and the open, as another process could: the open
// does not wait for a writer, and the look after it finds the FIFO.
TEST(RegularFileSwapTest, AFifoSwappedInBeforeTheOpenIsFoundOnceOpenWithoutWaiting) {
  TemporaryFolder folder;
  const std::filesystem::path path = folder.path() / "file";
  // A regular file must stand at the name first, or the look before the open would already refuse
  // it and the swap would go untested.
  write(path, "regular at the look");
  ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);

  // Has to exist before openRegularFile is called, since the swap takes place during that call.
  const LinkSwappedInAtOpen swap(path.string(), folder.path() / "fifo");
  RegularFile file = openRegularFile(path);
  // Shows that the swap took place; without it the checks below would say nothing about the look
  // after the open.
  ASSERT_TRUE(swap.swapped());
  EXPECT_EQ(file.problem, FileProblem::notRegular);
  // Once the FIFO is found, no descriptor is left for the caller to read from by mistake.
  EXPECT_FALSE(file.fd);
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
