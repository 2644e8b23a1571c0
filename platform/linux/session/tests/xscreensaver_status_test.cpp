// xscreensaver's _SCREENSAVER_STATUS: the reading of one value, the lock reports it makes, and
// the watcher against the root window of an Xvfb display of the test's own, whose property the
// test sets as xscreensaver does.

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <QApplication>
#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/desktop/qt_application.h"
#include "platform/linux/session/xscreensaver_status.h"
#include "platform/lock_state.h"
#include "tests/fakes/qt_loop.h"

namespace KELVORAN_Timestamp {
namespace {

using namespace std::chrono_literals;
using fakes::serveUntil;

// Made-up atom numbers: the reading compares, it never asks the server.
constexpr XScreenSaverAtoms kAtoms{.integer = 19, .lock = 300, .blank = 301};
constexpr std::uint32_t kString = 31;
constexpr std::uint32_t kOtherAtom = 302;

struct StatusRow {
  const char* name;
  std::uint32_t type;
  std::uint8_t format;
  std::vector<std::uint32_t> items;
  std::optional<bool> expected;
};

class StatusReadingTest : public ::testing::TestWithParam<StatusRow> {};

TEST_P(StatusReadingTest, ReadsWhatXScreenSaverWritesAndNothingElse) {
  const StatusRow& row = GetParam();
  EXPECT_EQ(screenSaverStatusLocked(row.type, row.format, row.items, kAtoms), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, StatusReadingTest,
    ::testing::Values(
        StatusRow{"lock", kAtoms.integer, 32, {kAtoms.lock, 1700000000, 0}, true},
        StatusRow{"lock_on_three_screens", kAtoms.integer, 32, {kAtoms.lock, 1, 4, 5, 6}, true},
        StatusRow{"blank", kAtoms.integer, 32, {kAtoms.blank, 1700000000, 0}, false},
        StatusRow{"not_blanked", kAtoms.integer, 32, {0, 1700000000, 0}, false},
        StatusRow{"type_string", kString, 32, {kAtoms.lock, 1, 0}, std::nullopt},
        StatusRow{"type_atom", 4, 32, {kAtoms.lock, 1, 0}, std::nullopt},
        StatusRow{"format_16", kAtoms.integer, 16, {kAtoms.lock, 1, 0}, std::nullopt},
        StatusRow{"format_8", kAtoms.integer, 8, {kAtoms.lock, 1, 0}, std::nullopt},
        StatusRow{"two_items", kAtoms.integer, 32, {kAtoms.lock, 1}, std::nullopt},
        StatusRow{"one_item", kAtoms.integer, 32, {kAtoms.lock}, std::nullopt},
        StatusRow{"no_items", kAtoms.integer, 32, {}, std::nullopt},
        StatusRow{"another_atom", kAtoms.integer, 32, {kOtherAtom, 1, 0}, std::nullopt},
        StatusRow{"a_number", kAtoms.integer, 32, {7, 1, 0}, std::nullopt}),
    [](const ::testing::TestParamInfo<StatusRow>& info) { return std::string(info.param.name); });

struct LockRow {
  const char* name;
  bool initiallyLocked;
  std::vector<bool> shown;                   // LOCK shown or not, in order
  std::vector<std::optional<bool>> reports;  // what each one reports
};

class LockReportTest : public ::testing::TestWithParam<LockRow> {};

TEST_P(LockReportTest, ReportsLockAndTheUnlockAfterIt) {
  const LockRow& row = GetParam();
  LockState lock(row.initiallyLocked);
  std::vector<std::optional<bool>> reports;
  for (const bool shown : row.shown) {
    reports.push_back(lock.report(shown));
  }
  EXPECT_EQ(reports, row.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, LockReportTest,
    ::testing::Values(
        LockRow{"lock_then_unlock", false, {true, false}, {true, false}},
        LockRow{"blank_without_lock_reports_nothing",
                false,
                {false, false},
                {std::nullopt, std::nullopt}},
        LockRow{
            "lock_rewritten_while_locked", false, {true, true, false}, {true, std::nullopt, false}},
        LockRow{"locked_at_start_then_unlocked", true, {true, false}, {std::nullopt, false}},
        LockRow{
            "unlock_is_reported_once", false, {true, false, false}, {true, false, std::nullopt}}),
    [](const ::testing::TestParamInfo<LockRow>& info) { return std::string(info.param.name); });

// An Xvfb of the test (ended with the object) and a connection to it that sets the root window's
// properties as another client would.
class XvfbDisplay {
 public:
  XvfbDisplay() {
    server.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                  QStringLiteral("640x480x24")});
    if (!server.waitForStarted(20000)) {
      return;
    }
    while (!server.canReadLine() && server.waitForReadyRead(20000)) {
    }
    name = ":" + QString::fromUtf8(server.readLine()).trimmed().toStdString();
    connection = xcb_connect(name.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
      return;
    }
    root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    status = atom("_SCREENSAVER_STATUS");
    lock = atom("LOCK");
    blank = atom("BLANK");
  }
  ~XvfbDisplay() {
    if (connection != nullptr) {
      xcb_disconnect(connection);
    }
    server.terminate();
    if (!server.waitForFinished(5000)) {
      server.kill();
      server.waitForFinished(5000);
    }
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool isUp() const { return connection != nullptr && xcb_connection_has_error(connection) == 0; }

  // Sets _SCREENSAVER_STATUS to `items` of `type` and `format` (items are cut to the format).
  void setStatus(std::uint32_t type, std::uint8_t format, const std::vector<std::uint32_t>& items) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint16_t> shorts;
    const void* data = items.data();
    if (format == 8) {
      bytes.assign(items.begin(), items.end());
      data = bytes.data();
    } else if (format == 16) {
      shorts.assign(items.begin(), items.end());
      data = shorts.data();
    }
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, status, type, format,
                        static_cast<std::uint32_t>(items.size()), data);
    xcb_flush(connection);
  }

  void setStatus(const std::vector<std::uint32_t>& items) {
    setStatus(XCB_ATOM_INTEGER, 32, items);
  }

  // Returns once the server has handled every request sent so far.
  void sync() {
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }

  std::string name;
  std::uint32_t lock = 0;
  std::uint32_t blank = 0;

 private:
  std::uint32_t atom(const char* atomName) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(atomName)), atomName);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const std::uint32_t found = reply != nullptr ? reply->atom : 0;
    std::free(reply);
    return found;
  }

  QProcess server;
  xcb_connection_t* connection = nullptr;
  std::uint32_t root = 0;
  std::uint32_t status = 0;
};

// A property-change event says which property changed, not to what: the watcher reads the value
// the property has then. So every step waits for its report before the next value is set.
TEST(XScreenSaverStatusTest, ReportsEachWellFormedValueAndIgnoresMalformedOnes) {
  XvfbDisplay display;
  ASSERT_TRUE(display.isUp());
  std::vector<bool> shown;
  QtApplication application(*qApp);
  XScreenSaverStatus watcher(application, display.name.c_str(),
                             [&shown](bool lock) { shown.push_back(lock); });
  ASSERT_TRUE(watcher.isWatching());
  EXPECT_FALSE(watcher.initiallyLocked());

  display.setStatus({display.lock, 1700000000, 0});
  ASSERT_TRUE(serveUntil([&shown] { return shown.size() == 1; }));
  display.setStatus({display.blank, 1700000001, 0});
  ASSERT_TRUE(serveUntil([&shown] { return shown.size() == 2; }));
  display.setStatus({0, 1700000002, 0});
  ASSERT_TRUE(serveUntil([&shown] { return shown.size() == 3; }));
  EXPECT_EQ(shown, (std::vector<bool>{true, false, false}));

  struct Malformed {
    const char* name;
    std::uint32_t type;
    std::uint8_t format;
    std::vector<std::uint32_t> items;
  };
  // Each would show LOCK if it were read; the value after it does not.
  const std::vector<Malformed> malformed = {
      {"type STRING", XCB_ATOM_STRING, 32, {display.lock, 1700000003, 0}},
      {"format 8", XCB_ATOM_INTEGER, 8, {display.lock, 1, 0}},
      {"format 16", XCB_ATOM_INTEGER, 16, {display.lock, 1, 0}},
      {"two items", XCB_ATOM_INTEGER, 32, {display.lock, 1700000004}},
  };
  for (const Malformed& value : malformed) {
    SCOPED_TRACE(value.name);
    shown.clear();
    display.setStatus(value.type, value.format, value.items);
    // Lets the watcher take the change while the property still holds the malformed value.
    display.sync();
    QCoreApplication::processEvents();
    display.setStatus({display.blank, 1700000005, 0});
    ASSERT_TRUE(serveUntil([&shown] { return !shown.empty(); }));
    EXPECT_FALSE(shown.front()) << "the malformed value was read as LOCK";
  }
}

TEST(XScreenSaverStatusTest, ALockAlreadyShownAtConstructionIsTheStartingStateNotAReport) {
  XvfbDisplay display;
  ASSERT_TRUE(display.isUp());
  display.setStatus({display.lock, 1700000000, 0});
  std::vector<bool> shown;
  QtApplication application(*qApp);
  XScreenSaverStatus watcher(application, display.name.c_str(),
                             [&shown](bool lock) { shown.push_back(lock); });
  ASSERT_TRUE(watcher.isWatching());
  EXPECT_TRUE(watcher.initiallyLocked());

  display.setStatus({0, 1700000001, 0});
  ASSERT_TRUE(serveUntil([&shown] { return !shown.empty(); }));
  EXPECT_EQ(shown, (std::vector<bool>{false}));
}

// The first look at the connection's queued events is a step of the main queue; a watcher that
// is gone by then must not be reached (AddressSanitizer reports it if it is).
TEST(XScreenSaverStatusTest, AWatcherDestroyedBeforeItsFirstLookIsNotReached) {
  XvfbDisplay display;
  ASSERT_TRUE(display.isUp());
  QtApplication application(*qApp);
  bool reported = false;
  auto watcher = std::make_unique<XScreenSaverStatus>(application, display.name.c_str(),
                                                      [&reported](bool) { reported = true; });
  ASSERT_TRUE(watcher->isWatching());
  display.setStatus({display.lock, 1700000000, 0});
  display.sync();
  watcher.reset();
  bool servedBehind = false;
  application.async([&servedBehind] { servedBehind = true; });
  ASSERT_TRUE(serveUntil([&servedBehind] { return servedBehind; }));
  EXPECT_FALSE(reported);
}

TEST(XScreenSaverStatusTest, ADisplayThatCannotBeReachedIsWatchedNot) {
  QtApplication application(*qApp);
  XScreenSaverStatus watcher(application, ":9999",
                             [](bool) { ADD_FAILURE() << "no display, no report"; });
  EXPECT_FALSE(watcher.isWatching());
  EXPECT_FALSE(watcher.initiallyLocked());
}

}  // namespace
}  // namespace KELVORAN_Timestamp

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  KELVORAN_Timestamp::fakes::keepOffTheUsersDesktop();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
