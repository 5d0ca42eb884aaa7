// The driver's own identification: the handler of camera command 10 and of
// telescope command 82, which both dispatchers reach.
#pragma once

#include <cstdint>

namespace corva {

// Fills a DriverInfo record with the driver's version and text; request 0
// only. Both records must be present.
[[nodiscard]] std::int16_t GetDriverInfo(void* parameters, void* results);

}  // namespace corva
