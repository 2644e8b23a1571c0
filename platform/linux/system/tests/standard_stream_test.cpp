#include "platform/linux/system/standard_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace KELVORAN_Timestamp {
namespace {

constexpr char kName[] = "the test stream";

// The agent ignores SIGPIPE before any thread starts; so does each test here, which would
// otherwise end with the first write to a pipe whose reader is gone.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
  }
  ~IgnoredSigpipe() { ::sigaction(SIGPIPE, &previous, nullptr); }
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;

 private:
  struct sigaction previous {};
};

// Runs `writes` and fails the test, ending the process, when they have not returned within a
// minute: a blocked write would otherwise hold the test until ctest's time-out.
void withoutBlocking(const std::function<void()>& writes) {
  std::packaged_task<void()> task(writes);
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "a write blocked";
    std::fflush(stdout);
    std::_Exit(1);
  }
  thread.join();
}

// Everything the reader end holds now, without waiting.
std::string drain(int reader) {
  std::string text;
  char buffer[65536];
  for (;;) {
    struct pollfd ready {
      reader, POLLIN, 0
    };
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) {
      return text;
    }
    const ssize_t count = ::read(reader, buffer, sizeof buffer);
    if (count <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

bool isNonBlocking(int descriptor) {
  return (::fcntl(descriptor, F_GETFL) & O_NONBLOCK) != 0;
}

// A stream that its reader does not read: the writer end for the stream, the reader end for the
// test, which reads only when it chooses.
struct UnreadStream {
  UniqueFd writer;
  UniqueFd reader;
};

UnreadStream pipeStream() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
  return {UniqueFd(ends[1]), UniqueFd(ends[0])};
}

// journald's stream is a Unix stream socket.
UnreadStream socketStream() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

struct UnreadRow {
  const char* name;
  std::function<UnreadStream()> make;
  // Where the stream looks for the descriptor's /proc link; a folder that does not exist makes
  // it poll before each write.
  const char* procFdFolder;
};

void PrintTo(const UnreadRow& row, std::ostream* out) {
  *out << row.name;
}

class UnreadStreamTest : public ::testing::TestWithParam<UnreadRow> {};

// The count in a notice line, or none for any other line.
std::optional<std::uint64_t> noticeCount(const std::string& line) {
  const std::string prefix = "kelvoran-timestamp: ";
  if (!line.starts_with(prefix) || !line.ends_with(" at once")) {
    return std::nullopt;
  }
  return std::stoull(line.substr(prefix.size()));
}

// A pipe or socket that nobody reads fills up; from then on the lines it cannot take are dropped
// at once (a notice shorter than a line may still fit where the line did not), and the next line
// the stream takes after the reader has emptied it says how many were dropped. Every line that
// went out is whole and in order, every line is either read or counted, and the descriptor that
// the stream shares with whoever started the process stays blocking.
TEST_P(UnreadStreamTest, DropsWhatItCannotWriteAtOnceAndSaysHowManyOnceItCan) {
  const IgnoredSigpipe ignored;
  UnreadStream stream = GetParam().make();
  StandardStream standard(stream.writer.get(), kName, nullptr, GetParam().procFdFolder);

  const std::string padding(90, 'x');
  int written = 0;
  withoutBlocking([&] {
    // Far more than a pipe's 64 KiB or a socket's buffer hold.
    for (; written < 100000 && standard.droppedLines() < 50; ++written) {
      standard.writeLine("line " + std::to_string(written) + " " + padding);
    }
  });
  const std::uint64_t dropped = standard.droppedLines();
  ASSERT_EQ(dropped, 50U) << "after " << written << " lines";
  EXPECT_FALSE(isNonBlocking(stream.writer.get()));

  std::uint64_t told = 0;
  int last = -1;
  int read = 0;
  for (const std::string& line : linesOf(drain(stream.reader.get()))) {
    if (const std::optional<std::uint64_t> count = noticeCount(line)) {
      told += *count;
      continue;
    }
    const int index = std::stoi(line.substr(5));
    ASSERT_EQ(line, "line " + std::to_string(index) + " " + padding);
    ASSERT_GT(index, last);
    last = index;
    ++read;
  }
  EXPECT_EQ(read + told + dropped, static_cast<std::uint64_t>(written));

  withoutBlocking([&] { standard.writeLine("after"); });
  EXPECT_EQ(linesOf(drain(stream.reader.get())),
            (std::vector<std::string>{
                "kelvoran-timestamp: 50 lines were dropped because the test stream could not "
                "take them at once",
                "after"}));
  EXPECT_EQ(standard.droppedLines(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Streams, UnreadStreamTest,
                         ::testing::Values(UnreadRow{"Pipe", pipeStream, "/proc/self/fd"},
                                           UnreadRow{"PipeWithoutProc", pipeStream,
                                                     "/nonexistent/proc/self/fd"},
                                           UnreadRow{"Socket", socketStream, "/proc/self/fd"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A terminal stopped with Ctrl-S (XOFF) takes nothing; writing to it waits until Ctrl-Q. The
// stream's own description of the terminal is non-blocking, the shared one stays as it was.
TEST(StandardStream, ATerminalStoppedWithCtrlSDropsTheLineAndLeavesTheTerminalBlocking) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const UniqueFd masterEnd(master);
  const UniqueFd slaveEnd(slave);
  struct termios raw {};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  StandardStream standard(slave, kName);

  ASSERT_EQ(::tcflow(slave, TCOOFF), 0);
  withoutBlocking([&] { standard.writeLine("while stopped"); });
  EXPECT_EQ(standard.droppedLines(), 1U);
  EXPECT_FALSE(isNonBlocking(slave));

  ASSERT_EQ(::tcflow(slave, TCOON), 0);
  withoutBlocking([&] { standard.writeLine("after Ctrl-Q"); });
  std::string shown;
  // The terminal passes the bytes on to its master side as the reader there asks for them.
  for (int tries = 0; tries < 1000 && shown.find("after Ctrl-Q\n") == std::string::npos; ++tries) {
    struct pollfd ready {
      master, POLLIN, 0
    };
    if (::poll(&ready, 1, 100) == 1) {
      shown += drain(master);
    }
  }
  EXPECT_EQ(shown,
            "kelvoran-timestamp: 1 line was dropped because the test stream could not take it at "
            "once\nafter Ctrl-Q\n");
}

TEST(StandardStream, APipeWhoseReaderIsGoneDropsTheLineAndTheProcessGoesOn) {
  const IgnoredSigpipe ignored;
  for (const char* folder : {"/proc/self/fd", "/nonexistent/proc/self/fd"}) {
    SCOPED_TRACE(folder);
    UnreadStream stream = pipeStream();
    stream.reader.reset();
    StandardStream standard(stream.writer.get(), kName, nullptr, folder);
    withoutBlocking([&] { standard.writeLine("nobody reads this"); });
    EXPECT_EQ(standard.droppedLines(), 1U);
  }
}

// A line longer than the pipe can take at once goes out in parts; until its last part has gone,
// no other line may, or its bytes would follow half a line.
TEST(StandardStream, ALineTakenInPartIsFinishedBeforeAnyOtherLine) {
  const IgnoredSigpipe ignored;
  UnreadStream stream = pipeStream();
  // The smallest a pipe can be: one page.
  const long page = ::sysconf(_SC_PAGESIZE);
  ASSERT_EQ(::fcntl(stream.writer.get(), F_SETPIPE_SZ, static_cast<int>(page)), page);
  StandardStream standard(stream.writer.get(), kName);
  const std::string longLine(static_cast<std::size_t>(page) + 1000, 'L');

  withoutBlocking([&] {
    standard.writeLine(longLine);
    standard.writeLine("held back");
  });
  const std::string firstPart = drain(stream.reader.get());
  EXPECT_EQ(firstPart, std::string(static_cast<std::size_t>(page), 'L'));
  EXPECT_EQ(standard.droppedLines(), 1U);

  withoutBlocking([&] { standard.writeLine("next"); });
  EXPECT_EQ(firstPart + drain(stream.reader.get()),
            longLine +
                "\nkelvoran-timestamp: 1 line was dropped because the test stream could not take "
                "it at once\nnext\n");
}

TEST(StandardStream, EachLineReachesAFileAtOnceByteForByte) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kelvoran-stream-" + std::to_string(::getpid()));
  const UniqueFd descriptor(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(descriptor);
  StandardStream standard(descriptor.get(), kName);
  const UniqueFd reader(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::filesystem::remove(file);

  standard.writeLine("https://timestamp.example/api/osx/v1/");
  EXPECT_EQ(drain(reader.get()), "https://timestamp.example/api/osx/v1/\n");
  standard.writeLine("");
  EXPECT_EQ(drain(reader.get()), "\n");
}

// Standard output carries one line a run: a drop there is told on standard error at once.
TEST(StandardStream, ADropFromAStreamWithNoticesElsewhereIsToldThereAtOnce) {
  const IgnoredSigpipe ignored;
  UnreadStream errors = pipeStream();
  StandardStream standardError(errors.writer.get(), "standard error");
  UnreadStream output = pipeStream();
  output.reader.reset();
  StandardStream standardOutput(output.writer.get(), "standard output", &standardError);

  withoutBlocking([&] { standardOutput.writeLine("https://timestamp.example/api/osx/v1/"); });
  EXPECT_EQ(standardOutput.droppedLines(), 0U);
  EXPECT_EQ(drain(errors.reader.get()),
            "kelvoran-timestamp: 1 line was dropped because standard output could not take it at "
            "once\n");
}

// Lines from several threads, while the reader reads some of the time: every line read is one
// of those written, whole, and each line was either read or counted in a notice.
TEST(StandardStream, LinesFromSeveralThreadsNeverMix) {
  const IgnoredSigpipe ignored;
  UnreadStream stream = pipeStream();
  StandardStream standard(stream.writer.get(), kName);
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 3000;
  const std::string padding(60, '-');

  std::string read;
  withoutBlocking([&] {
    std::vector<std::thread> writers;
    for (int thread = 0; thread < kThreads; ++thread) {
      writers.emplace_back([&, thread] {
        for (int index = 0; index < kLinesEach; ++index) {
          standard.writeLine(std::to_string(thread) + ":" + std::to_string(index) + padding);
        }
      });
    }
    for (int round = 0; round < 200; ++round) {
      read += drain(stream.reader.get());
      std::this_thread::yield();
    }
    for (std::thread& writer : writers) {
      writer.join();
    }
    read += drain(stream.reader.get());
    standard.finish();
    read += drain(stream.reader.get());
  });

  std::set<std::string> seen;
  std::uint64_t told = 0;
  for (const std::string& line : linesOf(read)) {
    if (const std::optional<std::uint64_t> count = noticeCount(line)) {
      told += *count;
      continue;
    }
    ASSERT_TRUE(line.ends_with(padding)) << line;
    ASSERT_TRUE(seen.insert(line).second) << "twice: " << line;
  }
  EXPECT_TRUE(read.ends_with("\n"));
  EXPECT_EQ(seen.size() + told + standard.droppedLines(),
            static_cast<std::size_t>(kThreads * kLinesEach));
}

}  // namespace
}  // namespace KELVORAN_Timestamp
