// Port access and the millisecond counter of the hardware DLL: the CPU's own
// byte-wide `out` and `in`, inlined into every caller, so a pixel's latch
// writes and status reads cost one instruction each. The process must hold
// the right to these ports before the first command; the driver does not
// obtain it.
#pragma once

#include <cstdint>

namespace corva {

// The port goes in %dx (or as an immediate below 0x100, as for the interval
// timer), the byte in %al.
[[gnu::always_inline]] inline void PlatformPortOut(std::uint16_t port, std::uint8_t value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

[[gnu::always_inline]] inline std::uint8_t PlatformPortIn(std::uint16_t port) {
  std::uint8_t value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

// The system millisecond counter (GetTickCount).
std::uint32_t PlatformMilliseconds();

}  // namespace corva
