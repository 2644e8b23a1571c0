#include "platform/linux/session/unconfirmed_stamp_report.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "common/escaped_text.h"
#include "common/utf8_text.h"
#include "diagnostics/log.h"
#include "rules/stamp_kind.h"

namespace KELVORAN_Timestamp {

namespace {

// A transport's message is a few words; anything longer is cut, so that one line stays short.
constexpr std::size_t kReasonLimit = 200;

// `text` cut to at most kReasonLimit bytes between two of its sequences, so that the cut never
// leaves half a character to be shown as bytes, then escaped.
std::string shownReason(std::string_view text) {
  std::size_t kept = 0;
  while (kept < text.size()) {
    const std::size_t length = nextUtf8Sequence(text.substr(kept)).length;
    if (kept + length > kReasonLimit) {
      break;
    }
    kept += length;
  }
  return escapedText(text.substr(0, kept));
}

std::string stampLine(Stamp stamp, const std::string& stampTime, const std::string& reason) {
  const char* kind = stamp == Stamp::arrival ? "start-of-work" : "end-of-work";
  return "kelvoran-timestamp: " + std::string(kind) + " stamp " + shownReason(stampTime) +
         " not confirmed: " + shownReason(reason);
}

}  // namespace

std::optional<std::string> unconfirmedStampLine(Stamp stamp, const std::string& stampTime,
                                                const StampOutcome& outcome) {
  std::string reason;
  switch (outcome.state) {
    case StampOutcome::State::confirmed:
    case StampOutcome::State::sending:
      return std::nullopt;
    case StampOutcome::State::refused:
      reason = "HTTP " + std::to_string(outcome.statusCode);
      break;
    case StampOutcome::State::notReceived:
      reason = outcome.reason && !outcome.reason->empty() ? *outcome.reason : "no answer";
      break;
  }
  return stampLine(stamp, stampTime, reason);
}

std::string cutShortStampLine(Stamp stamp, const std::string& stampTime) {
  return stampLine(stamp, stampTime, kSessionEndBoundReason);
}

UnconfirmedStampReport::UnconfirmedStampReport(LineWriter standardError)
    : standardError(std::move(standardError)) {}

void UnconfirmedStampReport::stampSent(const SentStamp& stamp) {
  std::lock_guard lock(mutex);
  waiting.push_back({stamp});
}

void UnconfirmedStampReport::stampAnswered(const SentStamp& stamp, const StampOutcome& outcome) {
  bool cutShort = false;
  {
    std::lock_guard lock(mutex);
    const auto found = std::find_if(waiting.begin(), waiting.end(),
                                    [&stamp](const Waiting& sent) { return sent.stamp == stamp; });
    if (found != waiting.end()) {
      cutShort = found->cutShort;
      waiting.erase(found);
    }
  }
  // A stamp already said to be cut short is not said again: the process is ending.
  if (const std::optional<std::string> line =
          unconfirmedStampLine(stamp.stamp, stamp.stampTime, outcome);
      line && !cutShort) {
    standardError(*line);
  }
}

void UnconfirmedStampReport::sessionEndBoundReached() {
  std::vector<SentStamp> cutShort;
  {
    std::lock_guard lock(mutex);
    for (Waiting& sent : waiting) {
      if (!sent.cutShort) {
        sent.cutShort = true;
        cutShort.push_back(sent.stamp);
      }
    }
  }
  for (const SentStamp& stamp : cutShort) {
    standardError(cutShortStampLine(stamp.stamp, stamp.stampTime));
    log("The session-end bound ended the wait for the answer, so the entry stays: [" +
            escapedText(stamp.unsentKey) + "]",
        (stamp.stamp == Stamp::arrival ? kArrivalKind : kLeavingKind).operation);
  }
}

}  // namespace KELVORAN_Timestamp
