// The two stamp operations and the handling of the service's answer.
#include <cassert>
#include <memory>
#include <string>
#include <utility>

#include "common/date_format.h"
#include "common/escaped_text.h"
#include "common/url_text.h"
#include "diagnostics/log.h"
#include "rules/answer_rules.h"
#include "rules/stamp_kind.h"
#include "rules/unsent_key.h"
#include "shell/app_delegate.h"
#include "stamping/retrying_data_task.h"
#include "unsent/resend_walk.h"

namespace KELVORAN_Timestamp {

void AppDelegate::arrive(const std::string& unSentKey, std::function<void()> completion) {
  sendStamp(kArrivalKind, unSentKey, std::move(completion));
}

void AppDelegate::leave(const std::string& unSentKey, std::function<void()> completion) {
  sendStamp(kLeavingKind, unSentKey, std::move(completion));
}

namespace {

UrlRequest stampRequest(const std::string& url, const std::string& serialNumber) {
  UrlRequest request;
  request.url = url;
  request.httpMethod = "POST";
  request.headerFields = {{"X-OSX-NUMBER", serialNumber}};
  request.timeoutInterval = std::chrono::seconds(60);
  return request;
}

}  // namespace

void AppDelegate::sendStamp(const StampKind& kind, const std::string& unSentKey,
                            std::function<void()> completion,
                            const std::shared_ptr<ResendWalk>& walk) {
  const char* operation = kind.operation;

  const std::string newStampTime =
      unSentKey.empty() ? formatDate(platform.clock.now(), "yyyyMMddHHmmss") : std::string();

  log(kind.callMessage + unSentKey + "]", operation);

  const std::string resolvedKey =
      unSentKey.empty() ? setUnsent(kind.stamp, newStampTime) : unSentKey;
  const std::uint64_t made = unSentKey.empty() ? ++stampsMade : 0;
  if (made != 0) {
    platform.stampEvents.stampMade({kind.stamp, newStampTime, made, resolvedKey});
  }
  log("Get forKey: [" + resolvedKey + "]", operation);
  const std::string stampTime = getUnsent(resolvedKey);
  log("Get stampDatetime: [" + stampTime + "]", operation);
  printUnsent();

  // The entry can go between the moment a caller chose its key and this read: a resend's
  // confirmation removes it, or, for a new stamp, the confirmation of its same-second twin, whose
  // entry it shares. When this agent saw that confirmation, the service has the stamp already: an
  // empty time would only post a stamp without a time, and the caller is told of the confirmation
  // as if its own request had had it. Otherwise nothing says the stamp reached the service (a
  // store whose reads fail finds nothing either): a failure, without the completion. An entry
  // that is there but holds no text still goes out as it is.
  if (stampTime.empty() && !storeHoldsKey(platform.defaults, resolvedKey)) {
    if (confirmations.wasConfirmed(resolvedKey)) {
      log("The unsent entry is no longer stored, so the stamp was not sent: [" + resolvedKey + "]",
          operation);
      platform.mainQueue.async(std::move(completion));
    } else {
      log("The unsent entry could not be read, so the stamp was not sent: [" + resolvedKey + "]",
          operation);
    }
    if (kind.stamp == Stamp::leaving) {
      queueTerminationStep();
    }
    return;
  }

  const std::string url = serviceBaseURL() + kind.path + stampTime;
  if (!isWellFormedUrl(url)) {
    log(kind.noUrlMessage + stampTime, operation);
    return;
  }
  log(kind.endpointMessage + url + "]", operation);

  // Without the serial number the service could not tell whose stamp this is: the request stays
  // home and the entry waits for a launch that can read it. A termination in progress still needs
  // the step that an end-of-work answer would have queued.
  if (!seirialNumber.has_value()) {
    log("No serial number, so the stamp was not sent: [" + resolvedKey + "]", operation);
    if (kind.stamp == Stamp::leaving) {
      queueTerminationStep();
    }
    return;
  }

  // The request goes to the session only now, after setUnsent() has returned: the entry is on the
  // file before the service can see the stamp. Its listeners hear of it first, so that whoever
  // counts the requests waiting for an answer has counted it before the answer can come.
  const SentStamp sent{kind.stamp, stampTime, made, resolvedKey};
  if (walk) {
    walk->requestSent();
  }
  platform.stampEvents.stampSent(sent);
  retryingDataTask(
      platform.session, stampRequest(url, *seirialNumber), std::string(rawValue(kind.stamp)),
      numberOfTimes, numberOfTimes, numberOfWaitUseconds, platform.sleeper,
      [this](const std::string& stamp, std::int64_t count, const UrlError& error) {
        errorIndicator(stamp, count, error);
      },
      [this, &kind, sent, walk, givenKey = unSentKey, completion = std::move(completion)](
          std::optional<std::string> body, std::optional<UrlResponse> response,
          std::optional<UrlError> error) {
        const StampOutcome outcome = stampOutcome(kind.stamp, body, response, error);
        handleOutcome(kind, sent.unsentKey, givenKey, completion, std::move(body),
                      std::move(response), std::move(error));
        platform.stampEvents.stampAnswered(sent, outcome);
        if (walk) {
          walk->requestAnswered();
        }
      });
  log(kind.startedMessage, operation);
}

void AppDelegate::handleOutcome(const StampKind& kind, const std::string& resolvedKey,
                                const std::string& givenKey, std::function<void()> completion,
                                std::optional<std::string> body,
                                std::optional<UrlResponse> response,
                                std::optional<UrlError> error) {
  const char* operation = kind.operation;
  const bool isLeaving = kind.stamp == Stamp::leaving;
  const AnswerOutcome outcome = classifyAnswer(kind.stamp, body, response, error);

  if (outcome == AnswerOutcome::notReceived) {
    // The transport's message may quote what the network sent (a name, a certificate's subject).
    const std::string description =
        error.has_value() ? escapedText(error->debugDescription()) : "nil";
    platform.mainQueue.async([message = kind.connectionFailureMessage + description, operation] {
      log(message, operation);
    });
    if (isLeaving) {
      queueTerminationStep();
    }
    printUnsent();
    return;
  }

  log("httpResponse.statusCode: [" + std::to_string(response->statusCode) + "]", operation);
  // What the service writes is data: a line feed in it must not start a line that reads as one
  // of ours, nor an escape sequence reach whoever shows the log on a terminal.
  const std::string bodyText = escapedText(*body);

  if (outcome == AnswerOutcome::refused) {
    platform.mainQueue.async(
        [message = kind.refusedMessage + bodyText, operation] { log(message, operation); });
    if (isLeaving) {
      queueTerminationStep();
    }
    printUnsent();
    return;
  }

  // The entry goes first, so that the resending below never finds the stamp just confirmed; the
  // confirmation is noted before it, for a twin that finds the entry gone.
  confirmations.confirmed(resolvedKey);
  removeUnsent(resolvedKey);
  log(kind.confirmedMessage + bodyText, operation);
  platform.mainQueue.async(std::move(completion));
  if (isLeaving) {
    queueTerminationStep();
  }
  log(bodyText, operation);
  if (!isLeaving && givenKey.empty()) {
    retryUnsent();
  }
}

void AppDelegate::queueTerminationStep() {
  platform.mainQueue.async([this] {
    assert(mainThread.calledOnValidThread());
    if (!lockTerminate) {
      return;
    }
    platform.application.replyToApplicationShouldTerminate(true);
    quit();
  });
}

}  // namespace KELVORAN_Timestamp
