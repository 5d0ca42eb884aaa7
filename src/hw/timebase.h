// Time: 55 ms ticks from the system millisecond counter for waits and
// time-outs, and channel 2 of the PC interval timer (ports 0x42, 0x43 and the
// system control port 0x61) for fine delays and the speaker.
#pragma once

#include <cstdint>

namespace corva {

constexpr std::uint32_t kTickMilliseconds = 55;

// Ticks since the system started. The 32-bit millisecond counter is extended
// across its wrap (after 49.7 days), so a wait that spans the wrap lasts as
// long as any other.
std::uint32_t TickNow();

// Busy-waits until TickNow() has advanced by at least `ticks` from `start`.
void WaitTicks(std::uint32_t start, std::uint32_t ticks);

// The channel 2 counter, counting upwards (complement of the chip's register).
std::uint16_t TimerCount();

// Busy-waits about `microseconds` on channel 2, reprogrammed for the purpose.
void DelayMicroseconds(std::uint32_t microseconds);

// Busy-waits until channel 2 has been reloaded `wraps` times.
void WaitTimerWraps(std::int16_t wraps);

// A short beep of about one kilohertz on the PC speaker.
void Beep();

namespace pit {
constexpr std::uint16_t kCounter2 = 0x42;
constexpr std::uint16_t kMode = 0x43;
constexpr std::uint16_t kSystemControl = 0x61;
constexpr std::uint8_t kChannel2SquareWave = 0xB6;  // channel 2, low then high byte, mode 3
constexpr std::uint8_t kGate = 0x01;
constexpr std::uint8_t kSpeaker = 0x02;
}  // namespace pit

}  // namespace corva
