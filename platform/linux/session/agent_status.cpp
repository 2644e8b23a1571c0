#include "platform/linux/session/agent_status.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/ascii_text.h"
#include "common/escaped_text.h"
#include "rules/unsent_key.h"

namespace KELVORAN_Timestamp {

namespace {

bool isFourteenDigits(std::string_view text) {
  return text.size() == 14 && isAllAsciiDigits(text);
}

bool isSameStamp(const SentStamp& sent, const AgentStatus::LastStamp& last) {
  return last.stamp == sent.stamp && last.stampTime == sent.stampTime;
}

// Whether a stamp sent now takes the place of `last`, made `lastMade`-th: a new stamp made later
// does (its retries, made as many-th, too), an entry sent again from the store never replaces a
// stamp made in this run. Between two entries from the store, made before this run, only their
// times tell: 14-digit stamp times sort as they read.
bool takesThePlaceOf(const SentStamp& sent, const std::optional<AgentStatus::LastStamp>& last,
                     std::uint64_t lastMade) {
  if (!last) {
    return true;
  }
  if (sent.made != 0 || lastMade != 0) {
    return sent.made >= lastMade && sent.made != 0;
  }
  if (!isFourteenDigits(sent.stampTime)) {
    return false;
  }
  return !isFourteenDigits(last->stampTime) || sent.stampTime >= last->stampTime;
}

// The agent's Status() gives the outcome escaped already (outcomeText()); escaping it again
// would double its backslashes. Only a text with something left to escape, which no agent of
// ours sends, is escaped here, so that nothing of it reaches the terminal as it came.
std::string shownOutcome(const std::string& outcome) {
  return needsNoEscaping(outcome) ? outcome : escapedText(outcome);
}

std::string japaneseOutcome(const StampOutcome& outcome) {
  switch (outcome.state) {
    case StampOutcome::State::sending:
      return "送信中";
    case StampOutcome::State::confirmed:
      return "送信済み";
    case StampOutcome::State::refused:
      // The status code keeps its English detail.
      return "失敗（HTTP " + std::to_string(outcome.statusCode) + "）";
    case StampOutcome::State::notReceived:
      break;
  }
  return "未送信（サーバに接続できませんでした）";
}

}  // namespace

std::string outcomeText(const StampOutcome& outcome) {
  switch (outcome.state) {
    case StampOutcome::State::sending:
      return kSending;
    case StampOutcome::State::confirmed:
      return "confirmed";
    case StampOutcome::State::refused:
      return "refused: HTTP " + std::to_string(outcome.statusCode);
    case StampOutcome::State::notReceived:
      break;
  }
  // The transport's message may quote what the network sent; Status() passes it on as shown.
  return outcome.reason ? "not received: " + escapedText(*outcome.reason) : "not received";
}

// The key alone decides what is listed; an entry without text stays in the list with an empty
// time. Sorting by key makes the order independent of the store's.
std::vector<UnsentListing> unsentListings(DefaultsStore& store) {
  std::vector<UnsentListing> listings;
  for (DefaultsEntry& entry : store.dictionaryRepresentation()) {
    if (unsentKindOfKey(entry.key)) {
      listings.push_back({std::move(entry.key), entry.text.value_or("")});
    }
  }
  std::sort(listings.begin(), listings.end(),
            [](const UnsentListing& a, const UnsentListing& b) { return a.key < b.key; });
  return listings;
}

std::string readableStampTime(const std::string& stampTime) {
  if (!isFourteenDigits(stampTime)) {
    return escapedText(stampTime);
  }
  return stampTime.substr(0, 4) + "-" + stampTime.substr(4, 2) + "-" + stampTime.substr(6, 2) +
         " " + stampTime.substr(8, 2) + ":" + stampTime.substr(10, 2) + ":" +
         stampTime.substr(12, 2);
}

bool everyStampConfirmed(const ReportedStatus& status) {
  return status.unsent.empty() &&
         (!status.last ||
          status.last->outcome == outcomeText({StampOutcome::State::confirmed, 0, std::nullopt}));
}

std::string statusReport(const ReportedStatus& status) {
  std::string report = "Last stamp: ";
  if (status.last) {
    report += std::string(caseName(status.last->stamp)) + "\t" +
              readableStampTime(status.last->stampTime) + "\t" +
              shownOutcome(status.last->outcome) + "\n";
  } else {
    report += "none\n";
  }
  report += "Unsent entries: " + std::to_string(status.unsent.size()) + "\n";
  for (const UnsentListing& entry : status.unsent) {
    report +=
        "Unsent: " + escapedText(entry.key) + "\t" + readableStampTime(entry.storedTime) + "\n";
  }
  return report;
}

std::string statusToolTip(const std::string& productName, const AgentStatus& status) {
  std::string text = productName + "\n前回の打刻：";
  if (status.last) {
    text += std::string(rawValue(status.last->stamp)) + " " +
            readableStampTime(status.last->stampTime) + " " + japaneseOutcome(status.last->outcome);
  } else {
    text += "なし";
  }
  text += "\n未送信の打刻：" + std::to_string(status.unsent.size()) + "件";
  return text;
}

StampObserver::StampObserver(DefaultsStore& defaults, std::function<void()> changed)
    : defaults(defaults), changed(std::move(changed)) {}

void StampObserver::stampMade(const SentStamp&) {
  // Its entry is one more of the unsent ones.
  notifyChanged();
}

void StampObserver::stampSent(const SentStamp& sent) {
  {
    std::lock_guard lock(mutex);
    if (takesThePlaceOf(sent, last, lastMade)) {
      last = AgentStatus::LastStamp{sent.stamp, sent.stampTime, StampOutcome{}};
      lastMade = sent.made;
    } else if (last && isSameStamp(sent, *last)) {
      last->outcome = StampOutcome{};  // the last stamp, sent again from the store
    }
  }
  notifyChanged();
}

void StampObserver::stampAnswered(const SentStamp& sent, const StampOutcome& outcome) {
  {
    std::lock_guard lock(mutex);
    if (last && isSameStamp(sent, *last)) {
      last->outcome = outcome;
    }
  }
  notifyChanged();
}

AgentStatus StampObserver::status() {
  // Cleared before anything is read: a change arriving during the read then raises a new notice
  // instead of being lost.
  changePending = false;
  AgentStatus status;
  {
    std::lock_guard lock(mutex);
    status.last = last;
  }
  status.unsent = unsentListings(defaults);
  return status;
}

void StampObserver::notifyChanged() {
  // exchange() returns the earlier value, so of two changes before a status() call only the first
  // gets through.
  if (changed && !changePending.exchange(true)) {
    changed();
  }
}

}  // namespace KELVORAN_Timestamp
