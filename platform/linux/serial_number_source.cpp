#include "platform/linux/serial_number_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariant>

#include "platform/linux/serial_number.h"

namespace KELVORAN_Timestamp {

namespace {

// Long enough for a busy hostnamed, short enough not to hold up the launch for long when the
// service is stuck.
constexpr int kHostnamedTimeoutMs = 2000;

std::optional<std::string> serialFromHostnamed() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    return std::nullopt;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("/org/freedesktop/hostname1"),
      QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("GetHardwareSerial"));
  // A polkit password prompt at login would be worse than falling back to the files.
  call.setInteractiveAuthorizationAllowed(false);
  const QDBusMessage reply = bus.call(call, QDBus::Block, kHostnamedTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
      reply.arguments().front().typeId() != QMetaType::QString) {
    return std::nullopt;
  }
  return cleanSerialNumber(reply.arguments().front().toString().toStdString());
}

std::optional<std::string> serialFromFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  // Serial numbers are short; a file far larger than one is no serial number.
  std::string content(4096, '\0');
  std::size_t length = 0;
  bool failed = false;
  while (length < content.size()) {
    const ssize_t got = ::read(fd, content.data() + length, content.size() - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      failed = got < 0;
      break;
    }
    length += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (failed || length == content.size()) {
    return std::nullopt;
  }
  content.resize(length);
  return cleanSerialNumber(content);
}

std::filesystem::path sysfsRoot() {
  const char* root = std::getenv("KELVORAN_TIMESTAMP_SYSFS_ROOT");
  return root != nullptr && root[0] != '\0' ? root : "/sys";
}

}  // namespace

std::optional<std::string> HardwareSerialNumberSource::serialNumber() {
  if (std::optional<std::string> serial = serialFromHostnamed()) {
    return serial;
  }
  // hostnamed may be missing (containers, minimal systems) or refuse us; the files are what it
  // would have read itself, readable when the install grants access.
  const std::filesystem::path root = sysfsRoot();
  if (std::optional<std::string> serial = serialFromFile(root / "class/dmi/id/product_serial")) {
    return serial;
  }
  return serialFromFile(root / "firmware/devicetree/base/serial-number");
}

}  // namespace KELVORAN_Timestamp
