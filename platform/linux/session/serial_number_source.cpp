#include "platform/linux/session/serial_number_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QString>
#include <QVariant>

#include "platform/linux/dbus/bus_name_owner.h"
#include "platform/linux/system/serial_number.h"

namespace KELVORAN_Timestamp {

namespace {

// Each source says why it gave no serial number in `why`.
std::optional<std::string> serialFromHostnamed(const QDBusConnection& bus, std::string& why) {
  if (!bus.isConnected()) {
    why = "no system bus: " + bus.lastError().message().toStdString();
    return std::nullopt;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("/org/freedesktop/hostname1"),
      QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("GetHardwareSerial"));
  // A polkit password prompt at login would be worse than falling back to the files.
  call.setInteractiveAuthorizationAllowed(false);
  const QDBusMessage reply = QDBusConnection(bus).call(call, QDBus::Block, kDBusCallTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    why = (reply.errorName() + QStringLiteral(" ") + reply.errorMessage()).trimmed().toStdString();
    return std::nullopt;
  }
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
      reply.arguments().front().typeId() != QMetaType::QString) {
    why = "an answer that is not a string (" + reply.signature().toStdString() + ")";
    return std::nullopt;
  }
  std::optional<std::string> serial =
      cleanSerialNumber(reply.arguments().front().toString().toStdString());
  if (!serial) {
    why = "no usable serial number (empty, not printable ASCII, or a placeholder)";
  }
  return serial;
}

std::optional<std::string> serialFromFile(const std::filesystem::path& file, std::string& why) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  // Serial numbers are short; a file far larger than one is no serial number.
  std::string content(4096, '\0');
  std::size_t length = 0;
  bool failed = false;
  int readError = 0;
  while (length < content.size()) {
    const ssize_t got = ::read(fd, content.data() + length, content.size() - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      failed = got < 0;
      readError = errno;
      break;
    }
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (failed) {
    why = std::strerror(readError);
    return std::nullopt;
  }
  if (length == content.size()) {
    why = "larger than any serial number";
    return std::nullopt;
  }
  content.resize(length);
  std::optional<std::string> serial = cleanSerialNumber(content);
  if (!serial) {
    why = "no usable serial number (empty, not printable ASCII, or a placeholder)";
  }
  return serial;
}

}  // namespace

std::optional<std::string> HardwareSerialNumberSource::serialNumber() {
  std::string why;
  if (!systemBus) {
    systemBus = QDBusConnection::systemBus();
  }
  if (std::optional<std::string> serial = serialFromHostnamed(*systemBus, why)) {
    return serial;
  }
  std::string causes = "hostnamed GetHardwareSerial(): " + why;
  // hostnamed may be missing (containers, minimal systems) or refuse us; the files are what it
  // would have read itself, readable when the install grants access.
  const std::filesystem::path& root = sysfsRoot;
  for (const char* file :
       {"class/dmi/id/product_serial", "firmware/devicetree/base/serial-number"}) {
    why.clear();
    if (std::optional<std::string> serial = serialFromFile(root / file, why)) {
      return serial;
    }
    causes += "; " + (root / file).string() + ": " + why;
  }
  // The log's lines are fixed; an administrator finds the cause here.
  standardError("kelvoran-timestamp: no serial number: " + causes);
  return std::nullopt;
}

}  // namespace KELVORAN_Timestamp
