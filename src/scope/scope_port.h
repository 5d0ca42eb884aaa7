// The telescope accessory's parallel port: latch writes to the data register,
// status reads, the nibble handshake, the idle state and the reset pulse.
// None of these fails; the packet layer adds the waits and time-outs.
#pragma once

#include <cstdint>

#include "parallel_port.h"

namespace corva {

namespace scope_latch {
constexpr std::uint8_t kData = port_latch::kData;        // data nibbles to the accessory
constexpr std::uint8_t kControl = port_latch::kControl;  // the control nibble below
constexpr std::uint8_t kCommand = 0x60;  // nibble 0 while a command runs, 1 afterwards
constexpr std::uint8_t kStrobe = port_latch::kStrobe;
}  // namespace scope_latch

// Bits of the control nibble.
namespace scope_control {
constexpr std::uint8_t kHandshake = kHandshakeBit;  // toggled for every nibble sent or acknowledged
constexpr std::uint8_t kSending = 0x02;  // the driver is sending (idle too); clear for a reply
constexpr std::uint8_t kFirst = 0x04;    // goes out with the first nibble of a packet only
constexpr std::uint8_t kReset = 0x08;    // held for the length of the reset pulse
}  // namespace scope_control

// Strobes group + (nibble AND 0x0F) into the accessory: the byte, the byte
// with the strobe bit twice, the byte again. A write to the control group is
// remembered in scopeControlShadow.
void ScopeLatchWrite(std::uint8_t group, std::uint8_t nibble);

// Status register bits 3 to 7 as a five-bit value. The port reads the
// accessory's handshake line inverted on bit 7; bit 4 of the value is
// complemented back to the line's level.
std::uint8_t ScopeStatusRead();

// 0x10 when the accessory's handshake line equals the driver's handshake bit.
std::uint8_t ScopeReady();

// Hands one nibble to the accessory: data latch, then the handshake bit
// toggled with the other control bits as the shadow holds them.
void ScopeSendNibble(std::uint8_t nibble);

// Strobes the control nibble again, reads the nibble the accessory presents
// and, when `acknowledge` is not 0, toggles the handshake bit.
std::uint8_t ScopeReceiveNibble(std::uint16_t acknowledge);

// Data nibble 0, control nibble 2, then at least 3 ticks.
void ScopePortIdle();

// Holds the reset bit for at least 9 ticks, then control nibble 0.
void ScopeResetPulse();

}  // namespace corva
