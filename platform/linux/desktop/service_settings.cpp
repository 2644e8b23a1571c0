#include "platform/linux/desktop/service_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QFile>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "common/app_home.h"
#include "common/ascii_text.h"
#include "diagnostics/log.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr const char* kLoadSettingsOperation = "loadSettings()";
constexpr QLatin1String kServiceHostKey("ServiceHost");
constexpr QLatin1String kCABundleKey("CABundle");
constexpr QLatin1String kResendWhenOnlineKey("ResendWhenOnline");

bool isHostNameCharacter(char c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '.';
}

bool isValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || !isAllAsciiDigits(port)) {
    return false;
  }
  int value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value >= 1 && value <= 65535;
}

bool isValidIpv6Literal(std::string_view address) {
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1;
}

// The text of a value as the file holds it, and whether QSettings read it as one plain string
// (an unquoted comma makes a list of it, which is no host and no path).
struct SettingText {
  std::string text;
  bool plain = false;
};

SettingText settingText(const QVariant& value) {
  if (value.typeId() == QMetaType::QString) {
    return {value.toString().toStdString(), true};
  }
  if (value.typeId() == QMetaType::QStringList) {
    return {value.toStringList().join(QLatin1Char(',')).toStdString(), false};
  }
  return {value.toString().toStdString(), false};
}

std::vector<std::filesystem::path> settingsFiles() {
  const std::filesystem::path relative =
      std::filesystem::path("kelvoran-timestamp") / "settings.conf";
  std::vector<std::filesystem::path> files{xdgConfigHome() / relative};
  for (const std::filesystem::path& dir : xdgConfigDirs()) {
    files.push_back(dir / relative);
  }
  return files;
}

}  // namespace

bool isValidServiceHost(std::string_view text) {
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || !isValidIpv6Literal(text.substr(1, close - 1))) {
      return false;
    }
    rest = text.substr(close + 1);
  } else {
    const std::string_view host = text.substr(0, text.find(':'));
    if (host.empty() || !std::all_of(host.begin(), host.end(), isHostNameCharacter)) {
      return false;
    }
    rest = text.substr(host.size());
  }
  return rest.empty() || (rest.front() == ':' && isValidPort(rest.substr(1)));
}

ServiceSettings::ServiceSettings(std::string host, std::optional<std::filesystem::path> bundle,
                                 bool whenOnline)
    : host(std::move(host)), bundle(std::move(bundle)), whenOnline(whenOnline) {}

ServiceSettings ServiceSettings::load(std::string_view defaultServiceHost) {
  std::optional<std::string> host;
  std::optional<std::filesystem::path> bundle;
  std::optional<bool> whenOnline;

  // Every file is read, not only until both keys are found, so that a mistake in any of them
  // shows in the log.
  for (const std::filesystem::path& file : settingsFiles()) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(file, error);
    if (status.type() == std::filesystem::file_type::not_found) {
      continue;
    }
    const std::string name = file.string();
    // Checked before QSettings opens it: a FIFO there would block the launch.
    if (!std::filesystem::is_regular_file(status)) {
      log("Cannot read settings file: [" + name + "]", kLoadSettingsOperation);
      continue;
    }
    // QSettings reads a file it cannot open as an empty one; only its status tells.
    QSettings settings(QFile::decodeName(file.c_str()), QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
      log("Cannot read settings file: [" + name + "]", kLoadSettingsOperation);
      continue;
    }

    if (settings.contains(kServiceHostKey)) {
      const SettingText value = settingText(settings.value(kServiceHostKey));
      if (!value.plain || !isValidServiceHost(value.text)) {
        log("Invalid ServiceHost: [" + value.text + "] in [" + name + "]", kLoadSettingsOperation);
      } else if (!host) {
        host = value.text;
      }
    }

    if (settings.contains(kCABundleKey)) {
      const SettingText value = settingText(settings.value(kCABundleKey));
      const std::filesystem::path path(value.text);
      if (!value.plain || !path.is_absolute()) {
        log("Invalid CABundle: [" + value.text + "] in [" + name + "]", kLoadSettingsOperation);
      } else {
        // Still taken either way: the file is read anew for each request, and it may be there,
        // or be a regular file again, by then; until it is, stamps fail at once. stat() follows
        // symbolic links and never blocks, also on a FIFO.
        const std::filesystem::file_status target = std::filesystem::status(path, error);
        if (!std::filesystem::exists(target)) {
          log("CABundle not found: [" + value.text + "] in [" + name + "]", kLoadSettingsOperation);
        } else if (!std::filesystem::is_regular_file(target)) {
          log("CABundle is not a regular file: [" + value.text + "] in [" + name + "]",
              kLoadSettingsOperation);
        }
        if (!bundle) {
          bundle = path;
        }
      }
    }

    if (settings.contains(kResendWhenOnlineKey)) {
      const SettingText value = settingText(settings.value(kResendWhenOnlineKey));
      const bool on = equalsIgnoringCase(value.text, "true");
      if (!value.plain || (!on && !equalsIgnoringCase(value.text, "false"))) {
        log("Invalid ResendWhenOnline: [" + value.text + "] in [" + name + "]",
            kLoadSettingsOperation);
      } else if (!whenOnline) {
        whenOnline = on;
      }
    }

    QStringList unknown = settings.allKeys();
    unknown.removeAll(kServiceHostKey);
    unknown.removeAll(kCABundleKey);
    unknown.removeAll(kResendWhenOnlineKey);
    if (!unknown.isEmpty()) {
      log("Unknown settings keys: [" + unknown.join(QStringLiteral(", ")).toStdString() + "] in [" +
              name + "]",
          kLoadSettingsOperation);
    }
  }

  return ServiceSettings(host.value_or(std::string(defaultServiceHost)), std::move(bundle),
                         whenOnline.value_or(false));
}

}  // namespace KELVORAN_Timestamp
