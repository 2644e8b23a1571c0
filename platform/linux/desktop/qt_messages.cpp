#include "platform/linux/desktop/qt_messages.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <string>
#include <utility>

namespace KELVORAN_Timestamp {

namespace {

// Qt takes a plain function; this is what it reaches. Set once before any thread starts and
// never destroyed, so that a message from an exit handler still finds it.
const LineWriter* route = nullptr;

void writeQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
  (*route)(std::string(line.constData(), static_cast<std::size_t>(line.size())));
}

}  // namespace

void routeQtMessages(LineWriter standardError) {
  route = new LineWriter(std::move(standardError));
  qInstallMessageHandler(writeQtMessage);
}

}  // namespace KELVORAN_Timestamp
