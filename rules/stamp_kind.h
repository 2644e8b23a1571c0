/*
 * Holds one constant table per stamp kind, so that a single send and answer path serves both
 * operations. The answer handler keeps a reference to its table after sendStamp() has returned, so
 * a table passed there must outlive the request, as these namespace-scope constants do.
 */
#pragma once

#include "common/stamp.h"

namespace KELVORAN_Timestamp {

// What sets the two stamp operations apart: their texts and paths. Which status codes confirm is
// confirmsStamp()'s.
struct StampKind {
  Stamp stamp;
  const char* operation;
  const char* callMessage;
  // Joined directly between serviceBaseURL(), which ends in a slash, and the stamp time.
  const char* path;
  const char* noUrlMessage;
  const char* endpointMessage;
  const char* startedMessage;
  const char* confirmedMessage;
  const char* refusedMessage;
  const char* connectionFailureMessage;
};

// Filled by position: swapping two texts would still compile.
inline constexpr StampKind kArrivalKind{
    Stamp::arrival,
    "arrive(unSentKey:completion:)",
    "Call: 開始時の打刻 param -> [",
    "stamp/arrival?tim=",
    "サーバーに送信する打刻情報が取得できなかったため、開始時の打刻を実行できませんでした:",
    "Arrival Endpoint: [",
    "Complete: 開始時の打刻",
    "開始時の打刻に成功しました:",
    "開始時の打刻に失敗しました:",
    "サーバに接続ができなかったため、開始時の打刻を実行できませんでした:",
};

inline constexpr StampKind kLeavingKind{
    Stamp::leaving,
    "leave(unSentKey:completion:)",
    "Call: 終了時の打刻 param -> [",
    "stamp/leaving?tim=",
    "サーバーに送信する打刻情報が取得できなかったため、終了時の打刻を実行できませんでした:",
    "Leaving Endpoint: [",
    "Complete: 終了時の打刻",
    "終了時の打刻に成功しました:",
    "終了時の打刻に失敗しました:",
    "サーバに接続ができなかったため、終了時の打刻を実行できませんでした:",
};

}  // namespace KELVORAN_Timestamp
