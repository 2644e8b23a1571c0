#pragma once

#include <QString>

#include <string_view>

namespace KELVORAN_Timestamp {

// The agent's texts are UTF-8; Qt's widgets take QString.
inline QString fromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace KELVORAN_Timestamp
