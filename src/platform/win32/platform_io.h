// Port access and the millisecond counter of the hardware DLL: the CPU's own
// byte-wide `out` and `in`, inlined into every caller, so a pixel's latch
// writes and status reads cost one instruction each. The process must hold
// the right to these ports before the first command; the driver does not
// obtain it.
#pragma once

#include <cstddef>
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

// The hot sequences as plain runs of the same instructions.
[[gnu::always_inline]] inline void PlatformPortOutSequence(std::uint16_t port,
                                                           const std::uint8_t* values,
                                                           std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    PlatformPortOut(port, values[i]);
  }
}

[[gnu::always_inline]] inline std::uint8_t PlatformPortOutIn(std::uint16_t outPort,
                                                             std::uint8_t value,
                                                             std::uint16_t inPort) {
  PlatformPortOut(outPort, value);
  return PlatformPortIn(inPort);
}

[[gnu::always_inline]] inline void PlatformPortOutInSequence(std::uint16_t outPort,
                                                             const std::uint8_t* values,
                                                             std::uint16_t inPort,
                                                             std::uint8_t* reads,
                                                             std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    PlatformPortOut(outPort, values[i]);
    reads[i] = PlatformPortIn(inPort);
  }
}

[[gnu::always_inline]] inline void PlatformPortInRepeat(std::uint16_t port, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    PlatformPortIn(port);
  }
}

// The system millisecond counter (GetTickCount).
std::uint32_t PlatformMilliseconds();

}  // namespace corva
