#pragma once

#include <chrono>

namespace KELVORAN_Timestamp {

// An instant, as the platform's clock reports it. Date texts carry whole seconds; parsed dates
// carry milliseconds.
using Date = std::chrono::system_clock::time_point;

}  // namespace KELVORAN_Timestamp
