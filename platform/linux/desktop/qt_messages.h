#pragma once

#include "platform/linux/desktop/line_writer.h"

namespace KELVORAN_Timestamp {

// From now on, Qt's messages (qWarning() and its kin, its plug-ins' among them: "The X11
// connection broke") go to `standardError`, each formatted as Qt's own handler formats it
// (qFormatLogMessage(), so QT_MESSAGE_PATTERN still applies), instead of Qt's own writes to
// standard error, which wait for a reader that may never come. Call once, before the
// QApplication is made and before any thread that could log starts; `standardError` is kept for
// the rest of the process (Qt may still warn from exit handlers) and called from whichever thread
// a message comes on.
void routeQtMessages(LineWriter standardError);

}  // namespace KELVORAN_Timestamp
