#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "common/stamp.h"
#include "platform/linux/desktop/line_writer.h"
#include "platform/stamp_events.h"

namespace KELVORAN_Timestamp {

// The line for standard error about a stamp of kind `stamp` made at `stampTime` (the request's
// tim value) whose answer was `outcome`: none when it confirms it, else
//   kelvoran-timestamp: <start-of-work|end-of-work> stamp <time> not confirmed: <reason>
// where the reason is "HTTP <status>" for a refusal and the transport's message for an answer
// that never came ("no answer" without one), as escapedText() shows it and cut to a few hundred
// bytes. Nothing of the request's headers (the serial number) goes into it.
std::optional<std::string> unconfirmedStampLine(Stamp stamp, const std::string& stampTime,
                                                const StampOutcome& outcome);

// The line for standard error about a stamp whose answer had not come when the end of the
// session stopped waiting for it (kSessionEndBound): the line above with the reason
// kSessionEndBoundReason.
std::string cutShortStampLine(Stamp stamp, const std::string& stampTime);
inline constexpr char kSessionEndBoundReason[] = "no answer within the session-end bound";

// Listens to the stamp operations and writes unconfirmedStampLine() through `standardError` for
// each stamp whose answer does not confirm it. Under systemd standard error goes to the journal,
// which then holds every failed stamp. Told from any thread; `standardError` runs on the thread
// that tells the answer (the session's delivery thread), and on the thread of
// sessionEndBoundReached().
class UnconfirmedStampReport final : public StampEvents {
 public:
  explicit UnconfirmedStampReport(LineWriter standardError);

  void stampSent(const SentStamp& stamp) override;
  void stampAnswered(const SentStamp& stamp, const StampOutcome& outcome) override;

  // The end of the session stopped waiting for the answers still to come (its bound ran out):
  // each stamp still waiting gets cutShortStampLine() on standard error and, in the log under its
  // stamp operation's name,
  //   "The session-end bound ended the wait for the answer, so the entry stays: [<unsent key>]"
  // and no second line if its answer comes after all. Any thread.
  void sessionEndBoundReached();

 private:
  struct Waiting {
    SentStamp stamp;
    bool cutShort = false;
  };

  LineWriter standardError;
  std::mutex mutex;  // guards waiting
  // In the order they were sent; one stamp may be sent twice at once (a resend on command beside
  // a walk's), and each answer takes the first of its copies.
  std::list<Waiting> waiting;
};

}  // namespace KELVORAN_Timestamp
