#pragma once

#include <QDBusConnection>
#include <QString>

#include "common/unique_fd.h"

namespace KELVORAN_Timestamp {

// Asks logind on `systemBus` for a "delay" inhibitor of `what` ("shutdown", "sleep"), giving
// `why` as the reason, with a blocking call bounded by a short time-out. Returns the lock's
// descriptor (close-on-exec; the lock lasts while it is open), or none when there is no bus, the
// bus passes no descriptors or logind refuses; a refusal is logged under `operation`. GUI thread.
UniqueFd takeLogindDelayInhibitor(const QDBusConnection& systemBus, const QString& what,
                                  const QString& why, const char* operation);

}  // namespace KELVORAN_Timestamp
