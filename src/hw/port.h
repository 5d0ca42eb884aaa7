// PortOut and PortIn, and the few sequences of them that every pixel makes:
// the only way the driver touches hardware. They sit on the hottest paths
// (every pixel costs several of each), so they are inline and do nothing but
// the accesses.
#pragma once

#include <cstddef>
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

// The hot sequences, each one call to a machine that takes sequences (and
// the same accesses one by one otherwise).
CORVA_PORT_INLINE void PortOutSequence(std::uint16_t port, const std::uint8_t* values,
                                       std::size_t count) {
  PlatformPortOutSequence(port, values, count);
}

// Writes `value` (its low 8 bits) to `outPort`, then reads `inPort`.
CORVA_PORT_INLINE std::uint8_t PortOutIn(std::uint16_t outPort, unsigned value,
                                         std::uint16_t inPort) {
  return PlatformPortOutIn(outPort, static_cast<std::uint8_t>(value), inPort);
}

CORVA_PORT_INLINE void PortOutInSequence(std::uint16_t outPort, const std::uint8_t* values,
                                         std::uint16_t inPort, std::uint8_t* reads,
                                         std::size_t count) {
  PlatformPortOutInSequence(outPort, values, inPort, reads, count);
}

// Reads `port` `count` times, the values unused.
CORVA_PORT_INLINE void PortInRepeat(std::uint16_t port, std::size_t count) {
  PlatformPortInRepeat(port, count);
}

}  // namespace corva
