// The camera's parallel port: latch writes to the data register, status
// reads, the nibble handshake with the camera's microcontroller, the idle
// state and the port pause. None of these waits for the camera or fails.
#pragma once

#include <cstdint>

#include "parallel_port.h"

namespace corva {

namespace latch {
constexpr std::uint8_t kClock = 0x00;                    // horizontal mode, tracking-CCD phases
constexpr std::uint8_t kVertical = 0x10;                 // vertical clock phases
constexpr std::uint8_t kData = port_latch::kData;        // data nibbles to the microcontroller
constexpr std::uint8_t kControl = port_latch::kControl;  // the control nibble
constexpr std::uint8_t kSelect = 0x60;  // written with nibble 1 before every command
constexpr std::uint8_t kStrobe = port_latch::kStrobe;
}  // namespace latch

// Strobes group + nibble into the camera (the byte, the byte with the strobe
// bit twice, the byte again); a write to the control group is remembered in
// cameraControlShadow.
void CameraLatchWrite(std::uint8_t group, std::uint8_t nibble);

// Writes the select byte, reads the status register, returns bits 3 to 7 as
// a five-bit value (bit 4: the handshake or busy line, as read).
std::uint8_t CameraStatusRead(std::uint8_t select);

// 0x10 when the camera's handshake line equals the driver's handshake bit.
std::uint8_t CameraReady();

void CameraSendNibble(std::uint8_t nibble);
std::uint8_t CameraReceiveNibble(std::uint16_t acknowledge);

// Control nibble 0, then at least 3 ticks.
void CameraPortIdle();

// Reads the data register `count` times: a settling pause of a few microseconds.
void CameraPortPause(std::int16_t count);

}  // namespace corva
