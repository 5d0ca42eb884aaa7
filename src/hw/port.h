// PortOut and PortIn: the only way the driver touches hardware. Both sit on
// the hottest paths (every pixel costs several of each), so they are inline
// and do nothing but the one access.
#pragma once

#include <cstdint>

#include "platform_io.h"

namespace corva {

#if defined(__GNUC__)
#define CORVA_PORT_INLINE inline __attribute__((always_inline))
#else
#define CORVA_PORT_INLINE inline
#endif

// Callers often build the value in a wider integer (group + nibble + strobe);
// only its low 8 bits go out.
CORVA_PORT_INLINE void PortOut(std::uint16_t port, unsigned value) {
  PlatformPortOut(port, static_cast<std::uint8_t>(value));
}

CORVA_PORT_INLINE std::uint8_t PortIn(std::uint16_t port) { return PlatformPortIn(port); }

}  // namespace corva
