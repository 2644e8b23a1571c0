#pragma once

#include "platform/alerts.h"

namespace KELVORAN_Timestamp {

// Alerts on a modal QMessageBox titled "KELVORAN Timestamp" with the application's window icon and
// one OK button. A warning shows the warning icon, an informational alert the information icon,
// an alert without a style the application's icon. An alert with an informative text only shows
// it as its main text. Texts are plain, never markup. While the box is up its modal loop goes on
// serving the main queue; ending the application closes it. GUI thread only.
class QtAlerts final : public Alerts {
 public:
  void runModal(const Alert& alert) override;
};

}  // namespace KELVORAN_Timestamp
