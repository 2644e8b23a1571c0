#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/stamp.h"
#include "platform/url_session.h"

namespace KELVORAN_Timestamp {

// The line for standard error about an answer to the stamp of kind `stamp` made at `stampTime`
// (the request's tim value): none when the answer confirms it, else
//   kelvoran-timestamp: <start-of-work|end-of-work> stamp <time> not confirmed: <reason>
// where the reason is "HTTP <status>" for a refusal and the transport's message for an answer
// that never came. Nothing of the request's headers (the serial number) goes into it.
std::optional<std::string> unconfirmedStampLine(Stamp stamp, const std::string& stampTime,
                                                const std::optional<std::string>& body,
                                                const std::optional<UrlResponse>& response,
                                                const std::optional<UrlError>& error);

// Passes every request on to `session` unchanged and writes unconfirmedStampLine() through
// `write` for each stamp request whose answer does not confirm it, before the completion runs.
// Under systemd standard error goes to the journal, which then holds every failed stamp. Other
// requests pass untold. dataTask() is safe from any thread; `write` runs on the session's
// delivery thread.
class UnconfirmedStampReport final : public UrlSession {
 public:
  using Write = std::function<void(const std::string& line)>;

  // `write` defaults to one fputs() of the line and a line feed to stderr.
  explicit UnconfirmedStampReport(UrlSession& session, Write write = {});

  void dataTask(const UrlRequest& request, DataTaskCompletion completion) override;

 private:
  UrlSession& session;
  Write write;
};

}  // namespace KELVORAN_Timestamp
