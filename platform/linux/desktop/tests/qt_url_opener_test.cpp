#include "platform/linux/desktop/qt_url_opener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/url_text.h"
#include "tests/fakes/log_capture.h"

namespace KELVORAN_Timestamp {
namespace {

// The core's grammar lets a port of letters through; Qt cannot parse it into a URL to open. The
// opener says so in the log rather than dropping it without a line.
TEST(QtUrlOpenerTest, AUrlQtCannotOpenIsLogged) {
  ASSERT_TRUE(isWellFormedUrl("https://attendance.test:port/"));
  fakes::LogCapture logs;
  QtUrlOpener opener;

  opener.openURL("https://attendance.test:port/");

  EXPECT_EQ(logs.entries(),
            std::vector<std::string>{
                "The URL could not be opened: [https://attendance.test:port/]  at openURL(_:)"});
}

}  // namespace
}  // namespace KELVORAN_Timestamp
