#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/stamp.h"
#include "platform/linux/desktop/line_writer.h"
#include "platform/url_session.h"

namespace KELVORAN_Timestamp {

// The line for standard error about an answer to the stamp of kind `stamp` made at `stampTime`
// (the request's tim value): none when the answer confirms it, else
//   kelvoran-timestamp: <start-of-work|end-of-work> stamp <time> not confirmed: <reason>
// where the reason is "HTTP <status>" for a refusal and the transport's message for an answer
// that never came, as escapedText() shows it and cut to a few hundred bytes. Nothing of the
// request's headers (the serial number) goes into it.
std::optional<std::string> unconfirmedStampLine(Stamp stamp, const std::string& stampTime,
                                                const std::optional<std::string>& body,
                                                const std::optional<UrlResponse>& response,
                                                const std::optional<UrlError>& error);

// The line for standard error about a stamp whose answer had not come when the end of the
// session stopped waiting for it (kSessionEndBound): the line above with the reason
// kSessionEndBoundReason.
std::string cutShortStampLine(Stamp stamp, const std::string& stampTime);
inline constexpr char kSessionEndBoundReason[] = "no answer within the session-end bound";

// Passes every request on to `session` unchanged and writes unconfirmedStampLine() through
// `standardError` for each stamp request whose answer does not confirm it, before the completion
// runs. Under systemd standard error goes to the journal, which then holds every failed stamp.
// Other requests pass untold. dataTask() is safe from any thread; `standardError` runs on the
// session's delivery thread, and on the thread of sessionEndBoundReached().
class UnconfirmedStampReport final : public UrlSession {
 public:
  UnconfirmedStampReport(UrlSession& session, LineWriter standardError);

  void dataTask(const UrlRequest& request, DataTaskCompletion completion) override;

  // The end of the session stopped waiting for the answers still to come (its bound ran out):
  // each stamp still waiting gets cutShortStampLine() on standard error and, in the log under its
  // stamp operation's name,
  //   "The session-end bound ended the wait for the answer, so the entry stays: [<unsent key>]"
  // and no second line if its answer comes after all. Any thread.
  void sessionEndBoundReached();

 private:
  struct Waiting {
    StampOnRequest stamp;
    bool cutShort = false;
  };

  UrlSession& session;
  LineWriter standardError;
  std::mutex mutex;  // guards waiting and nextId
  std::map<std::uint64_t, Waiting> waiting;
  std::uint64_t nextId = 0;
};

}  // namespace KELVORAN_Timestamp
