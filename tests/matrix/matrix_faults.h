// The faults of the link matrices, on the camera's link and the telescope's.
#pragma once

#include <cstdint>

#include "corva/sim/bench.h"

namespace corva::test {

// Past the longest wait of 6 ticks, whatever the phase of the tick clock.
inline constexpr std::uint64_t kSixTicks = sim::Ticks(6) + sim::Milliseconds(5);

enum class Fault {
  kNotReady,       // the device does not follow the handshake at `position`
  kLate,           // the nibble at `position` comes six ticks late
  kNak,            // NAK in place of the reply
  kCan,            // CAN in place of the reply
  kWrongByte,      // another byte in place of the reply, or in one of its bytes
  kWrongNibble,    // the reply's first or second nibble is another
  kEchoedType,     // the reply frame echoes another packet type
  kEchoedCommand,  // the reply packet names another command
  kEchoedLength,   // the reply has another length
  kSum,            // the reply packet's sum is one off
};

inline const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNotReady:
      return "NotReady";
    case Fault::kLate:
      return "Late";
    case Fault::kNak:
      return "Nak";
    case Fault::kCan:
      return "Can";
    case Fault::kWrongByte:
      return "WrongByte";
    case Fault::kWrongNibble:
      return "WrongNibble";
    case Fault::kEchoedType:
      return "EchoedType";
    case Fault::kEchoedCommand:
      return "EchoedCommand";
    case Fault::kEchoedLength:
      return "EchoedLength";
    case Fault::kSum:
      return "Sum";
  }
  return "?";
}

}  // namespace corva::test
