// A PC parallel port: its data register at the base, the status register at
// base + 1 and the control register at base + 2.
#pragma once

#include <cstdint>

#include "port.h"

namespace corva {

constexpr std::uint16_t StatusRegister(std::uint16_t base) {
  return static_cast<std::uint16_t>(base + 1);
}
constexpr std::uint16_t ControlRegister(std::uint16_t base) {
  return static_cast<std::uint16_t>(base + 2);
}

// Writes 0 to the control register of the parallel port at `base`.
inline void ClearControlRegister(std::uint16_t base) { PortOut(ControlRegister(base), 0); }

}  // namespace corva
