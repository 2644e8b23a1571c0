#pragma once

#include "platform/delivery_queue.h"
#include "platform/url_session.h"

namespace KELVORAN_Timestamp {

// A URL session whose one delivery thread also runs queued steps: what the agent's composition
// root holds, whichever session is behind it.
class DeliveringUrlSession : public UrlSession, public DeliveryQueue {};

}  // namespace KELVORAN_Timestamp
