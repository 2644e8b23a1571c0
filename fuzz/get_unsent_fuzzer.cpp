// Fuzzes the stored-text conversion of getUnsent(forKey:) on a delegate over fakes: the stored
// text comes back unchanged unless it is one of the two 12-hour forms, which become the same wall
// time as a stamp time in digits; the log says exactly what the operation did.
//
// Input: a selector byte (zone in bits 0-2; bits 3-4: 0 and 1 store the text, 2 stores nothing
// under the key, 3 a value that is not text), then the stored text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_format.h"
#include "fuzz/fuzz_support.h"
#include "shell/app_delegate.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/log_capture.h"

namespace KELVORAN_Timestamp::fuzz {

namespace {

constexpr std::string_view kOperation = "getUnsent(forKey:)";
const std::string kKey = "開始時の打刻_20240115083000";

// One delegate for the whole run: getUnsent(forKey:) keeps no state, and the store is emptied
// before every input.
struct Harness {
  fakes::LogCapture logs;
  fakes::FakePlatform fakes;
  AppDelegate delegate{fakes.platform()};
};

Harness& harness() {
  static Harness instance;
  return instance;
}

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) {
      return false;
    }
  }
  return true;
}

bool isDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return !text.empty();
}

void expectLog(const std::vector<ExpectedLine>& lines, std::string_view stored,
               std::string_view result) {
  const std::string logged = loggedBytes(harness().logs.logFolder());
  if (!isExactly(logged, lines)) {
    fail("getUnsent logs other lines than its own",
         {{"stored", stored}, {"result", result}, {"log", logged}});
  }
}

void checkConverted(const std::string& stored, const std::string& result) {
  if (result.size() < 14 || !isDigits(result)) {
    fail("a converted stamp time is not ASCII digits", {{"stored", stored}, {"result", result}});
  }
  const bool oneDigit = parseDate(stored, patternOf(DateForm::oneDigitHour)).has_value();
  const bool twoDigit = parseDate(stored, patternOf(DateForm::twoDigitHour)).has_value();
  if (!oneDigit && !twoDigit) {
    fail("getUnsent changed a text that is in no 12-hour form",
         {{"stored", stored}, {"result", result}});
  }
  const std::optional<WallTime> converted = readWallTime(result, DateForm::stampTime);
  if (!converted.has_value()) {
    fail("a converted stamp time does not read back", {{"stored", stored}, {"result", result}});
  }
  // The one-digit form is tried first.
  const DateForm form = oneDigit ? DateForm::oneDigitHour : DateForm::twoDigitHour;
  {
    const std::optional<WallTime> wall = readWallTime(stored, form);
    if (!wall.has_value() || !isSameWallTime(*wall, *converted)) {
      fail("the conversion moved the wall time",
           {{"stored", stored},
            {"result", result},
            {"stored fields", wall ? describe(*wall) : "(not in the form)"}});
    }
  }
  expectLog({{"Call getUnsent： [" + kKey + "]", kOperation},
             {"getUnsent： [" + stored + "]", kOperation}},
            stored, result);
}

void checkUnchanged(const std::string& stored) {
  for (DateForm form : {DateForm::oneDigitHour, DateForm::twoDigitHour}) {
    if (parseDate(stored, patternOf(form)).has_value()) {
      fail("getUnsent passed on a 12-hour form unchanged",
           {{"stored", stored}, {"pattern", patternOf(form)}});
    }
    // Every wall time exists in UTC, so a text that fits a form there must have been converted.
    const std::optional<WallTime> wall =
        isAscii(stored) ? readWallTime(stored, form) : std::nullopt;
    if (wall.has_value() && inUtc() && isPlainGregorianTime(*wall)) {
      fail("a 12-hour form that fits was passed on unchanged",
           {{"stored", stored}, {"pattern", patternOf(form)}, {"fields", describe(*wall)}});
    }
  }
  expectLog({{"Call getUnsent： [" + kKey + "]", kOperation},
             {"getUnsent： [" + stored + "]", kOperation},
             {"getUnsent return [" + kKey + "]", kOperation}},
            stored, stored);
}

}  // namespace

}  // namespace KELVORAN_Timestamp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KELVORAN_Timestamp::fuzz;
  if (size == 0) {
    return 0;
  }
  const unsigned selector = data[0];
  const std::string stored(reinterpret_cast<const char*>(data + 1), size - 1);
  useTimeZone(selector & 7u);

  Harness& h = harness();
  for (const auto& entry : h.fakes.defaults.dictionaryRepresentation()) {
    h.fakes.defaults.removeObject(entry.key);
  }
  const unsigned mode = (selector >> 3) & 3u;
  if (mode == 3) {
    h.fakes.defaults.setNonText(kKey);
  } else if (mode != 2) {
    h.fakes.defaults.setString(kKey, stored);
  }
  h.logs.clear();

  const std::string result = h.delegate.getUnsent(kKey);

  if (mode >= 2) {
    if (!result.empty()) {
      fail("getUnsent found text where there is none", {{"result", result}});
    }
    expectLog({{"Call getUnsent： [" + kKey + "]", kOperation},
               {"未送信の打刻を取得できませんでした: [" + kKey + "]", kOperation}},
              "", result);
  } else if (result != stored) {
    checkConverted(stored, result);
  } else {
    checkUnchanged(stored);
  }
  return 0;
}
