#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/stamp.h"

namespace KELVORAN_Timestamp {

// One stamp as the stamp operations send it.
struct SentStamp {
  Stamp stamp = Stamp::arrival;
  std::string stampTime;  // as sent in the tim value
  // The place of a new stamp among this run's new stamps (1 for the first), counted as they are
  // made: the order in which they were made, whatever the clock says. 0 for an entry sent again
  // from the store.
  std::uint64_t made = 0;
  std::string unsentKey{};  // the entry the request sends

  bool operator==(const SentStamp&) const = default;
};

// What became of a stamp that went out: the answer to its last attempt.
struct StampOutcome {
  enum class State { sending, confirmed, refused, notReceived };
  State state = State::sending;
  long statusCode = 0;  // refused: the answer's status code
  // notReceived: the transport error's message; none when no transport error came either
  std::optional<std::string> reason;

  bool operator==(const StampOutcome&) const = default;
};

// Why a resending walk runs: a confirmed new start-of-work stamp, or the network's return.
enum class WalkCause { confirmedArrival, networkReturn };

// What the stamp operations tell, as it happens, to whoever shows or counts stamps: the tooltip
// and Status(), the report on standard error, the end-of-work count that the sleep inhibitor and
// the end of the process wait for, the network's return. Each listener overrides what it needs.
//
// Told on the thread where it happens, the main thread or the session's delivery thread, so that
// a listener is safe from both; a listener returns at once and never calls the stamp operations.
class StampEvents {
 public:
  StampEvents() = default;
  StampEvents(const StampEvents&) = delete;
  StampEvents& operator=(const StampEvents&) = delete;
  virtual ~StampEvents() = default;

  // A new stamp's unsent entry has been stored; its request may follow.
  virtual void stampMade(const SentStamp& /*stamp*/) {}
  // The stamp's request goes to the session now, after its entry's write has returned. Each
  // stampSent() is followed by one stampAnswered() for it, unless the session ends first.
  virtual void stampSent(const SentStamp& /*stamp*/) {}
  // The answer to the request's last attempt has been handled: a confirmed entry is removed, and
  // the walk that a confirmed new start-of-work stamp sets off has run (its own requests may still
  // wait for their answers).
  virtual void stampAnswered(const SentStamp& /*stamp*/, const StampOutcome& /*outcome*/) {}
  // A resending walk has started, and has ended: the walk has returned and every request it sent
  // has had the answer to its last attempt. Walks may overlap (a new start-of-work stamp confirmed
  // during one starts another); each walkStarted() is followed by one walkEnded() of its cause,
  // unless the session ends first.
  virtual void walkStarted(WalkCause /*cause*/) {}
  virtual void walkEnded(WalkCause /*cause*/) {}
};

// Tells each of its listeners in turn, in the order given. The list is fixed at construction, so
// that telling needs no lock; every listener must outlive this object.
class StampEventListeners final : public StampEvents {
 public:
  explicit StampEventListeners(std::vector<StampEvents*> listeners)
      : listeners(std::move(listeners)) {}

  void stampMade(const SentStamp& stamp) override {
    for (StampEvents* listener : listeners) {
      listener->stampMade(stamp);
    }
  }
  void stampSent(const SentStamp& stamp) override {
    for (StampEvents* listener : listeners) {
      listener->stampSent(stamp);
    }
  }
  void stampAnswered(const SentStamp& stamp, const StampOutcome& outcome) override {
    for (StampEvents* listener : listeners) {
      listener->stampAnswered(stamp, outcome);
    }
  }
  void walkStarted(WalkCause cause) override {
    for (StampEvents* listener : listeners) {
      listener->walkStarted(cause);
    }
  }
  void walkEnded(WalkCause cause) override {
    for (StampEvents* listener : listeners) {
      listener->walkEnded(cause);
    }
  }

 private:
  const std::vector<StampEvents*> listeners;
};

}  // namespace KELVORAN_Timestamp
