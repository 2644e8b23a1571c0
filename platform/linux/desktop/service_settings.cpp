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
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "common/app_home.h"
#include "common/ascii_text.h"
#include "common/regular_file.h"
#include "diagnostics/log.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr const char* kLoadSettingsOperation = "loadSettings()";
constexpr const char* kServiceHostKey = "ServiceHost";
constexpr const char* kCABundleKey = "CABundle";
constexpr const char* kResendWhenOnlineKey = "ResendWhenOnline";
constexpr const char* kFolderName = "kelvoran-timestamp";
// KConfig's Kiosk marker: after a key it locks the key, after a group's header the group.
constexpr const char* kLockMarker = "[$i]";
constexpr const char* kDropInSuffix = ".conf";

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

// The settings of one key in one file.
struct SettingsEntry {
  std::optional<std::string> valid;  // the value, when the key takes it
  bool locked = false;               // written as Key[$i]=value
};

// One settings file as read: the known keys it holds, and what it locks.
struct SettingsFile {
  std::string name;             // its path, as the log names it
  bool administrators = false;  // outside $XDG_CONFIG_HOME: its locks count
  bool locksOnly = false;       // in /etc/xdg while $XDG_CONFIG_DIRS leaves it out
  bool generalLocked = false;   // a [General][$i] header locks every key
  std::map<std::string, SettingsEntry, std::less<>> entries;

  const SettingsEntry* find(std::string_view key) const {
    const auto entry = entries.find(key);
    return entry == entries.end() ? nullptr : &entry->second;
  }
  bool locks(std::string_view key) const {
    const SettingsEntry* entry = find(key);
    return administrators && (generalLocked || (entry != nullptr && entry->locked));
  }
  // Whether its value for `key` may be taken at all.
  bool gives(std::string_view key) const { return !locksOnly || locks(key); }
};

// A kelvoran-timestamp folder: settings.conf and settings.conf.d/ beside it.
struct SettingsFolder {
  std::filesystem::path path;
  bool administrators = false;
  bool locksOnly = false;
};

// A known key, and how its value is checked: the valid value, or none after a log line.
struct KnownKey {
  const char* name;
  std::optional<std::string> (*check)(const SettingText& value, const std::string& file);
};

std::optional<std::string> checkServiceHost(const SettingText& value, const std::string& file) {
  if (!value.plain || !isValidServiceHost(value.text)) {
    log("Invalid ServiceHost: [" + value.text + "] in [" + file + "]", kLoadSettingsOperation);
    return std::nullopt;
  }
  return value.text;
}

std::optional<std::string> checkCABundle(const SettingText& value, const std::string& file) {
  const std::filesystem::path path(value.text);
  if (!value.plain || !path.is_absolute()) {
    log("Invalid CABundle: [" + value.text + "] in [" + file + "]", kLoadSettingsOperation);
    return std::nullopt;
  }
  // Still taken either way: the file is read anew for each request, and it may be there, or be
  // a regular file again, by then; until it is, stamps fail at once. stat() follows symbolic
  // links and never blocks, also on a FIFO.
  std::error_code error;
  const std::filesystem::file_status target = std::filesystem::status(path, error);
  if (!std::filesystem::exists(target)) {
    log("CABundle not found: [" + value.text + "] in [" + file + "]", kLoadSettingsOperation);
  } else if (!std::filesystem::is_regular_file(target)) {
    log("CABundle is not a regular file: [" + value.text + "] in [" + file + "]",
        kLoadSettingsOperation);
  }
  return value.text;
}

// "true" or "false", whatever their case.
std::optional<std::string> checkResendWhenOnline(const SettingText& value,
                                                 const std::string& file) {
  for (const char* word : {"true", "false"}) {
    if (value.plain && equalsIgnoringCase(value.text, word)) {
      return word;
    }
  }
  log("Invalid ResendWhenOnline: [" + value.text + "] in [" + file + "]", kLoadSettingsOperation);
  return std::nullopt;
}

constexpr KnownKey kKnownKeys[] = {
    {kServiceHostKey, checkServiceHost},
    {kCABundleKey, checkCABundle},
    {kResendWhenOnlineKey, checkResendWhenOnline},
};

bool isKnownKey(const QString& key) {
  QString name = key;
  if (name.endsWith(QLatin1String(kLockMarker))) {
    name.chop(static_cast<qsizetype>(std::strlen(kLockMarker)));
  }
  return std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys),
                     [&name](const KnownKey& known) { return name == QLatin1String(known.name); });
}

// The whole file, or none when it is no regular file or cannot be read; a FIFO never holds up
// the launch (openRegularFile()).
std::optional<QByteArray> readRegularFile(const std::filesystem::path& file) {
  RegularFile opened = openRegularFile(file);
  std::string contents;
  if (opened.problem != FileProblem::none ||
      !readToEnd(opened, std::numeric_limits<std::size_t>::max(), contents)) {
    return std::nullopt;
  }
  return QByteArray::fromStdString(contents);
}

// Whether a "[General][$i]" header is among the lines. QSettings reads that header as [General]
// and drops the rest of its line, so the marker is looked for here.
bool locksGeneralGroup(const QByteArray& bytes) {
  for (const QByteArray& line : bytes.split('\n')) {
    const QByteArray header = line.trimmed();
    const qsizetype close = header.indexOf(']');
    if (header.startsWith('[') && close > 0 && header.mid(1, close - 1) == "General" &&
        header.mid(close + 1).trimmed() == kLockMarker) {
      return true;
    }
  }
  return false;
}

// The known keys of one file, each value checked and every mistake logged; none when the file is
// not there or cannot be read (logged).
std::optional<SettingsFile> readSettingsFile(const std::filesystem::path& file,
                                             const SettingsFolder& folder) {
  std::error_code error;
  if (std::filesystem::status(file, error).type() == std::filesystem::file_type::not_found) {
    return std::nullopt;
  }
  const std::string name = file.string();
  const std::optional<QByteArray> bytes = readRegularFile(file);
  if (!bytes) {
    log("Cannot read settings file: [" + name + "]", kLoadSettingsOperation);
    return std::nullopt;
  }
  // QSettings reads a file it cannot open as an empty one; only its status tells.
  QSettings settings(QFile::decodeName(file.c_str()), QSettings::IniFormat);
  if (settings.status() != QSettings::NoError) {
    log("Cannot read settings file: [" + name + "]", kLoadSettingsOperation);
    return std::nullopt;
  }

  SettingsFile read{name, folder.administrators, folder.locksOnly, locksGeneralGroup(*bytes), {}};
  for (const KnownKey& key : kKnownKeys) {
    const QString plainKey = QLatin1String(key.name);
    const QString lockedKey = plainKey + QLatin1String(kLockMarker);
    const bool locked = settings.contains(lockedKey);
    if (locked || settings.contains(plainKey)) {
      const SettingText value = settingText(settings.value(locked ? lockedKey : plainKey));
      read.entries.emplace(key.name, SettingsEntry{key.check(value, name), locked});
    }
  }

  QStringList unknown = settings.allKeys();
  unknown.removeIf([](const QString& key) { return isKnownKey(key); });
  if (!unknown.isEmpty()) {
    log("Unknown settings keys: [" + unknown.join(QStringLiteral(", ")).toStdString() + "] in [" +
            name + "]",
        kLoadSettingsOperation);
  }
  return read;
}

// The drop-ins of `folder`'s settings.conf.d, in byte order of their names: names ending in
// ".conf", hidden ones left out (an editor's lock file, ".#x.conf"), as are a package manager's
// copies (".conf.dpkg-dist").
std::vector<std::filesystem::path> dropInFiles(const std::filesystem::path& folder) {
  const std::filesystem::path dropIns = folder / "settings.conf.d";
  std::vector<std::filesystem::path> files;
  std::error_code error;
  std::filesystem::directory_iterator entries(dropIns, error);
  if (error) {
    if (error != std::errc::no_such_file_or_directory) {
      log("Cannot read settings folder: [" + dropIns.string() + "]", kLoadSettingsOperation);
    }
    return files;
  }
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.size() > std::strlen(kDropInSuffix) && name.front() != '.' &&
        name.ends_with(kDropInSuffix)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end(),
            [](const std::filesystem::path& a, const std::filesystem::path& b) {
              return a.filename().native() < b.filename().native();
            });
  return files;
}

bool isWithin(const std::filesystem::path& folder, const std::filesystem::path& home) {
  const std::string inner = (folder / "").lexically_normal().native();
  const std::string outer = (home / "").lexically_normal().native();
  return inner.starts_with(outer);
}

// The folders in search order: $XDG_CONFIG_HOME's, each $XDG_CONFIG_DIRS folder's, and
// `systemFolder`'s (/etc/xdg) last for its locks alone when $XDG_CONFIG_DIRS leaves it out.
std::vector<SettingsFolder> settingsFolders(const std::filesystem::path& systemFolder) {
  const std::filesystem::path home = xdgConfigHome();
  std::vector<SettingsFolder> folders{{home / kFolderName, false, false}};
  bool systemFolderListed = false;
  for (const std::filesystem::path& dir : xdgConfigDirs()) {
    folders.push_back({dir / kFolderName, !isWithin(dir, home), false});
    systemFolderListed = systemFolderListed ||
                         (dir / "").lexically_normal() == (systemFolder / "").lexically_normal();
  }
  if (!systemFolderListed) {
    folders.push_back({systemFolder / kFolderName, true, true});
  }
  return folders;
}

// The first valid value of `key` among `ranked`, the files from the first-ranking down. A lock
// sets aside every file ranked above the locking one, locks included, so the lowest-ranked lock
// stands: as in KConfig, which reads the broadest file first and lets no later file change what
// it locked. Each file set aside that holds the key gets a log line.
std::optional<std::string> resolve(const std::vector<const SettingsFile*>& ranked,
                                   const std::string& key) {
  std::size_t from = 0;
  const SettingsFile* lockedBy = nullptr;
  for (std::size_t index = 0; index < ranked.size(); ++index) {
    if (ranked[index]->locks(key)) {
      from = index;
      lockedBy = ranked[index];
    }
  }
  for (std::size_t index = 0; index < from; ++index) {
    if (ranked[index]->find(key) != nullptr) {
      log("Locked " + key + ": value in [" + ranked[index]->name + "] set aside for [" +
              lockedBy->name + "]",
          kLoadSettingsOperation);
    }
  }
  for (std::size_t index = from; index < ranked.size(); ++index) {
    const SettingsEntry* entry = ranked[index]->find(key);
    if (entry != nullptr && entry->valid && ranked[index]->gives(key)) {
      return entry->valid;
    }
  }
  return std::nullopt;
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

ServiceSettings ServiceSettings::load(std::string_view defaultServiceHost,
                                      const std::filesystem::path& systemFolder) {
  // Every file is read, not only until each key is found, so that a mistake in any of them
  // shows in the log; the log names them in reading order.
  std::vector<std::vector<SettingsFile>> folders;
  for (const SettingsFolder& folder : settingsFolders(systemFolder)) {
    std::vector<SettingsFile>& files = folders.emplace_back();
    std::vector<std::filesystem::path> paths{folder.path / "settings.conf"};
    for (std::filesystem::path& dropIn : dropInFiles(folder.path)) {
      paths.push_back(std::move(dropIn));
    }
    for (const std::filesystem::path& path : paths) {
      if (std::optional<SettingsFile> file = readSettingsFile(path, folder)) {
        files.push_back(std::move(*file));
      }
    }
  }

  // Within a folder the file read last ranks first, so that a drop-in overrides the main file
  // beside it (a company's drop-in changes what the package ships without editing its file);
  // between folders the search order ranks.
  std::vector<const SettingsFile*> ranked;
  for (const std::vector<SettingsFile>& files : folders) {
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
      ranked.push_back(&*file);
    }
  }

  std::optional<std::string> host = resolve(ranked, kServiceHostKey);
  std::optional<std::string> bundle = resolve(ranked, kCABundleKey);
  const bool whenOnline = resolve(ranked, kResendWhenOnlineKey) == "true";
  return ServiceSettings(host.value_or(std::string(defaultServiceHost)),
                         bundle ? std::optional<std::filesystem::path>(*bundle) : std::nullopt,
                         whenOnline);
}

}  // namespace KELVORAN_Timestamp
