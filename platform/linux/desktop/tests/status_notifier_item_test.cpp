// The exported status item where no session bus can be reached (the tests' bus is disabled): its
// registration is refused from the main queue, never inside the call and never after the item.

#include "platform/linux/desktop/status_notifier_item.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>
#include <vector>

#include "platform/linux/desktop/qt_application.h"
#include "tests/fakes/qt_loop.h"

namespace KELVORAN_Timestamp {
namespace {

TEST(StatusNotifierItemTest, WithoutABusTheRegistrationIsRefusedAsAStepOfTheMainQueue) {
  QtApplication application(*qApp);
  const StatusItemLook look;
  StatusNotifierItem item(application, look, [] {});
  std::vector<bool> answers;
  item.registerWithWatcher([&answers](bool accepted) { answers.push_back(accepted); });
  EXPECT_TRUE(answers.empty()) << "answered inside the call";
  ASSERT_TRUE(fakes::serveUntil([&answers] { return !answers.empty(); }));
  EXPECT_EQ(answers, std::vector<bool>{false});
}

TEST(StatusNotifierItemTest, AnItemDestroyedBeforeItsRefusalRunsNeverAnswers) {
  QtApplication application(*qApp);
  const StatusItemLook look;
  auto item = std::make_unique<StatusNotifierItem>(application, look, [] {});
  bool answered = false;
  item->registerWithWatcher([&answered](bool) { answered = true; });
  item.reset();
  bool servedBehind = false;
  application.async([&servedBehind] { servedBehind = true; });
  ASSERT_TRUE(fakes::serveUntil([&servedBehind] { return servedBehind; }));
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace KELVORAN_Timestamp
