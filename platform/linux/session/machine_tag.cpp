#include "platform/linux/session/machine_tag.h"

#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <algorithm>

#include "common/ascii_text.h"
#include "common/regular_file.h"

namespace KELVORAN_Timestamp {

namespace {

// The agent's application ID: a fixed random UUID, so that its tag tells nothing of the ID that
// another program's would.
constexpr char kApplicationId[] = "ea51447344d64972a5ab67cbe4bc12ab";
constexpr std::size_t kIdDigits = 32;

}  // namespace

std::string machineTag(const std::filesystem::path& machineIdFile) {
  // A FIFO in the file's place must not hold the launch (openRegularFile()).
  const RegularFile file = openRegularFile(machineIdFile);
  if (file.problem != FileProblem::none) {
    return {};
  }
  char text[kIdDigits + 2] = {};
  const ssize_t read = ::read(file.fd.get(), text, sizeof text);
  const bool wellFormed =
      (read == static_cast<ssize_t>(kIdDigits) ||
       (read == static_cast<ssize_t>(kIdDigits + 1) && text[kIdDigits] == '\n')) &&
      std::all_of(text, text + kIdDigits, isAsciiHexDigit);
  if (!wellFormed) {
    return {};
  }
  const QByteArray id = QByteArray::fromHex(QByteArray(text, kIdDigits));
  if (id.count('\0') == id.size()) {
    return {};
  }
  const QByteArray tag = QMessageAuthenticationCode::hash(QByteArray::fromHex(kApplicationId), id,
                                                          QCryptographicHash::Sha256);
  return tag.left(16).toHex().toStdString();
}

}  // namespace KELVORAN_Timestamp
