#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "platform/standard_output.h"

namespace KELVORAN_Timestamp {

// One of the process's standard streams, written a line at a time without ever making the
// calling thread wait: a pipe that nobody reads (a stalled journal, a terminal stopped with
// Ctrl-S) must not stop the delivery thread, the main thread or the end of the process.
//
// Each line goes out whole and at once, or not at all: a line the stream cannot take now is
// dropped and counted, and once the stream takes writes again the next line is preceded by
//   kelvoran-timestamp: <n> lines were dropped because <name> could not take them at once
// (droppedLinesNotice(); "1 line was ... take it ..." for one). A stream made with another
// `notices` stream says so there instead, at the drop (standard output has one line a run: its drop
// is told on standard error). A line the stream took only in part is finished before anything else
// goes out, so that no other line's bytes ever follow half a line.
//
// How the writes avoid waiting, chosen at construction by what the descriptor is:
// - a pipe, FIFO or terminal: a description of its own, opened again through `procFdFolder`
//   (/proc/self/fd) with O_NONBLOCK. The process's descriptor, and with it the description that
//   it shares with the shell and whoever else writes to the same terminal or pipe, stays as it
//   was: setting O_NONBLOCK there would make their writes fail. When that open is refused (no
//   /proc, a pipe made by another user), a zero time-out poll() before each write of at most
//   PIPE_BUF bytes, which a pipe that polls writable takes at once unless another process fills
//   it between the two calls;
// - a socket (journald's stream): send() with MSG_DONTWAIT, which leaves the socket as it was;
// - anything else (a file, /dev/null): write() as it is: it does not wait for a reader.
// A write to a pipe whose reader is gone fails with EPIPE and drops the line, provided SIGPIPE
// is ignored, as the agent does before any thread starts; a socket's send never raises it.
//
// writeLine() is safe from any thread; the lines of several threads never mix.
class StandardStream final : public StandardOutput {
 public:
  // `descriptor` stays the caller's and must stay open; `name` names the stream in the notice
  // ("standard error"). `notices`, when given, must outlive this object.
  StandardStream(int descriptor, std::string name, StandardStream* notices = nullptr,
                 const std::filesystem::path& procFdFolder = "/proc/self/fd");
  StandardStream(const StandardStream&) = delete;
  StandardStream& operator=(const StandardStream&) = delete;

  // `line` and a line feed, as above. Never blocks.
  void writeLine(std::string_view line) override;

  // Finishes a line taken in part and says how many lines were dropped, if the stream takes
  // that now: for the end of the process, when no further line may come. Never blocks.
  void finish();

  // The lines dropped and not yet told.
  std::uint64_t droppedLines();

 private:
  enum class Way { asItIs, ownDescription, socket, pollFirst };

  // Writes what the stream takes of `bytes` now and returns how much that was.
  std::size_t writeNow(std::string_view bytes);
  // Writes `bytes`, keeping in `unfinished` what the stream took only in part; false when it took
  // nothing.
  bool startWriting(std::string_view bytes);
  bool finishUnfinished();
  // With the mutex held: the drop notice of this stream, if one is owed and the stream takes it.
  bool tellDroppedLines();

  const int descriptor;
  const std::string name;
  StandardStream* const notices;
  Way way = Way::asItIs;
  UniqueFd ownDescription;

  std::mutex mutex;  // guards the writes and what follows
  std::string unfinished;
  std::uint64_t dropped = 0;
};

// The notice of `count` lines dropped from the stream called `name`.
std::string droppedLinesNotice(std::uint64_t count, std::string_view name);

}  // namespace KELVORAN_Timestamp
