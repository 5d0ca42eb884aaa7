// A PC parallel port as the camera and the telescope accessory use it: the
// data register at the base carries latch bytes (group in bits 4 to 6, nibble
// in bits 0 to 3, strobe in bit 7), the status register at base + 1 brings
// five input lines back in bits 3 to 7, the control register sits at base + 2.
// The nibble handshake runs over latch group 0x30, the control nibble, whose
// last value the port's owner keeps in a shadow. Everything here sits on the
// hottest paths (every pixel costs several latch writes), so it is inline.
#pragma once

#include <cstdint>

#include "corvaa32.h"
#include "port.h"
#include "timebase.h"

namespace corva {

constexpr std::uint16_t StatusRegister(std::uint16_t base) {
  return static_cast<std::uint16_t>(base + 1);
}
constexpr std::uint16_t ControlRegister(std::uint16_t base) {
  return static_cast<std::uint16_t>(base + 2);
}

// The port a link command's selector names: 0 the caller's own base, 1 to 3
// the PC's usual parallel ports; false for any other selector.
constexpr bool SelectedPort(std::uint16_t selector, std::uint16_t portBase, std::uint16_t& base) {
  constexpr std::uint16_t kUsualPorts[] = {0x3BC, 0x378, 0x278};  // selectors 1 to 3
  if (selector > 3) {
    return false;
  }
  base = selector == 0 ? portBase : kUsualPorts[selector - 1];
  return true;
}

// Writes 0 to the control register of the parallel port at `base`.
inline void ClearControlRegister(std::uint16_t base) { PortOut(ControlRegister(base), 0); }

// The latch groups that both peers read, and the strobe bit.
namespace port_latch {
constexpr std::uint8_t kData = 0x20;     // data nibbles to the peer
constexpr std::uint8_t kControl = 0x30;  // the control nibble
constexpr std::uint8_t kStrobe = 0x80;
}  // namespace port_latch

// Bit 0 of the control nibble is the driver's handshake bit, toggled for
// every nibble sent or acknowledged; bit 4 of the status value is the peer's
// handshake line.
constexpr std::uint8_t kHandshakeBit = 0x01;
constexpr unsigned kHandshakeLine = 0x10;

// Acknowledgement bytes of both peers, and the first byte of a reply frame.
constexpr std::uint8_t kAckByte = 0x06;
constexpr std::uint8_t kNakByte = 0x15;
constexpr std::uint8_t kCanByte = 0x18;
constexpr std::uint8_t kFrameStartByte = 0xA5;

// An acknowledgement byte as a result: ACK ResOk, NAK ResNak, CAN ResCan,
// anything else ResBadReply.
[[nodiscard]] constexpr std::int16_t AcknowledgementResult(unsigned byte) {
  switch (byte) {
    case kAckByte:
      return ResOk;
    case kNakByte:
      return ResNak;
    case kCanByte:
      return ResCan;
    default:
      return ResBadReply;
  }
}

// The first byte of a reply: the frame start is ResOk, a NAK or CAN in its
// place is that answer, anything else ResBadReply.
[[nodiscard]] constexpr std::int16_t FrameStartResult(unsigned byte) {
  if (byte == kCanByte) {
    return ResCan;
  }
  if (byte == kNakByte) {
    return ResNak;
  }
  return byte == kFrameStartByte ? std::int16_t{ResOk} : std::int16_t{ResBadReply};
}

// Strobes a latch byte into the data register at `base`: the byte, the byte
// with the strobe bit twice, the byte again.
CORVA_PORT_INLINE void StrobeLatch(std::uint16_t base, unsigned byte) {
  const auto plain = static_cast<std::uint8_t>(byte);
  const auto strobed = static_cast<std::uint8_t>(byte + port_latch::kStrobe);
  const std::uint8_t sequence[4] = {plain, strobed, strobed, plain};
  PortOutSequence(base, sequence, 4);
}

// Two latch bytes strobed one after the other, as one sequence of eight writes.
CORVA_PORT_INLINE void StrobeLatches(std::uint16_t base, unsigned first, unsigned second) {
  const auto a = static_cast<std::uint8_t>(first);
  const auto as = static_cast<std::uint8_t>(first + port_latch::kStrobe);
  const auto b = static_cast<std::uint8_t>(second);
  const auto bs = static_cast<std::uint8_t>(second + port_latch::kStrobe);
  const std::uint8_t sequence[8] = {a, as, as, a, b, bs, bs, b};
  PortOutSequence(base, sequence, 8);
}

// One port: its base and the shadow of its control nibble, which live in the
// owner's part of the driver state.
class ParallelPort {
 public:
  CORVA_PORT_INLINE ParallelPort(std::uint16_t base, std::uint8_t& controlShadow)
      : base_(base), shadow_(controlShadow) {}

  std::uint16_t base() const { return base_; }
  std::uint8_t shadow() const { return shadow_; }

  // Strobes group + nibble into the peer; a write to the control group is
  // remembered in the shadow.
  CORVA_PORT_INLINE void LatchWrite(std::uint8_t group, std::uint8_t nibble) {
    StrobeLatch(base_, unsigned{group} + nibble);
    if (group == port_latch::kControl) {
      shadow_ = nibble;
    }
  }

  // Status register bits 3 to 7 as a five-bit value.
  CORVA_PORT_INLINE std::uint8_t StatusBits() const {
    return static_cast<std::uint8_t>(PortIn(StatusRegister(base_)) >> 3);
  }

  // 0x10 when the peer's handshake line, bit 4 of `status`, equals the
  // driver's handshake bit.
  CORVA_PORT_INLINE std::uint8_t LineMatches(unsigned status) const {
    const unsigned line = (shadow_ & kHandshakeBit) != 0 ? status : ~status;
    return static_cast<std::uint8_t>(line & kHandshakeLine);
  }

  // Toggles the handshake bit, the other control bits as the shadow holds them.
  CORVA_PORT_INLINE void ToggleHandshake() {
    LatchWrite(port_latch::kControl, static_cast<std::uint8_t>(shadow_ ^ kHandshakeBit));
  }

  // Hands one nibble to the peer: data latch, then the handshake toggled.
  CORVA_PORT_INLINE void SendNibble(std::uint8_t nibble) {
    LatchWrite(port_latch::kData, nibble);
    ToggleHandshake();
  }

  // Strobes `control` into the control latch, takes the nibble that `read`
  // returns (its low four bits) and, when `acknowledge` is not 0, toggles
  // the handshake bit.
  template <typename Read>
  CORVA_PORT_INLINE std::uint8_t ReceiveNibble(std::uint8_t control, Read read,
                                               std::uint16_t acknowledge) {
    LatchWrite(port_latch::kControl, control);
    const auto nibble = static_cast<std::uint8_t>(read() & 0x0F);
    if (acknowledge != 0) {
      ToggleHandshake();
    }
    return nibble;
  }

 private:
  std::uint16_t base_;
  std::uint8_t& shadow_;
};

// Polls `ready` until it reports the handshake line matching; false once the
// tick clock has moved on by more than `timeoutTicks` from `start`.
template <typename Ready>
bool AwaitHandshake(Ready ready, std::uint32_t start, std::uint32_t timeoutTicks) {
  while (ready() == 0) {
    if (TickNow() - start > timeoutTicks) {
      return false;
    }
  }
  return true;
}

}  // namespace corva
