#include "platform/linux/desktop/qt_messages.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KELVORAN_Timestamp {
namespace {

Q_LOGGING_CATEGORY(lcTest, "qt.test.messages")

// Qt's warnings, its plug-ins' among them, reach the agent's standard error as Qt's own handler
// would have written them, from whichever thread they come; none goes to descriptor 2 directly.
TEST(QtMessages, GoToTheGivenStandardErrorAsQtFormatsThem) {
  std::mutex mutex;
  std::vector<std::string> lines;
  routeQtMessages([&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });

  qWarning("a warning of Qt's");
  qCWarning(lcTest) << "The X11 connection broke";
  std::thread([] { qWarning("from another thread"); }).join();
  // Back to Qt's own handler for whatever runs after this test.
  qInstallMessageHandler(nullptr);

  std::lock_guard lock(mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{"a warning of Qt's",
                                             "qt.test.messages: The X11 connection broke",
                                             "from another thread"}));
}

}  // namespace
}  // namespace KELVORAN_Timestamp
