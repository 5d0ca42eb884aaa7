// PortOut and PortIn: the only way the driver touches hardware. Both sit on
// the hottest paths (every pixel costs several of each), so they are inline
// and do nothing but the one access.
#pragma once

#include <cstdint>

#include "platform_io.h"

namespace corva {

// Callers often build the value in a wider integer (group + nibble + strobe);
// only its low 8 bits go out.
inline void PortOut(std::uint16_t port, unsigned value) {
  PlatformPortOut(port, static_cast<std::uint8_t>(value));
}

inline std::uint8_t PortIn(std::uint16_t port) { return PlatformPortIn(port); }

}  // namespace corva
