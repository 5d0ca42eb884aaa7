// One exchange with the camera's microcontroller: the packet goes out nibble
// by nibble under the handshake, then the camera's acknowledgement or data
// frame comes back and is decoded into the caller's record.
#include <cstring>

#include "camera_link.h"
#include "camera_port.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "parallel_port.h"
#include "timebase.h"

namespace corva {

static_assert(sizeof(CoolingRecord) == 8);
static_assert(sizeof(EepromAccess) == 4);
static_assert(sizeof(VersionReply) == 4);
static_assert(sizeof(StatusReply) == 43);

namespace {

constexpr std::uint8_t kStartOfPacket = 4;  // control bit 2

// Polls the handshake until the camera's line matches the driver's bit;
// false once the tick clock has moved on by more than the time-out from t0.
bool AwaitReady(std::uint32_t t0) { return AwaitHandshake(CameraReady, t0, kLinkTimeoutTicks); }

// Data nibbles of the frame that answers each request.
unsigned ExpectedFrameNibbles(PacketType type, std::int32_t kind) {
  switch (type) {
    case PktCoolingStatus:
      return 10;
    case PktGetVersion:
      return 4;
    case PktEepromByte:
    case PktAuxBytes:
      return 2;
    case PktStatus:
      return IsSingleCcdKind(kind) ? 4 : 6;
    default:
      return 0;
  }
}

// Reply byte k of the frame held in the reply buffer (after type and length).
unsigned ReplyByte(int k) {
  const std::uint8_t* data = driverState.camera.replyBuffer + 2;
  return data[2 * k] * 16u + data[2 * k + 1];
}

unsigned Bit(unsigned value, int bit) { return (value >> bit) & 1u; }

void DecodeCoolingStatus(void* result) {
  CoolingStatus status;
  status.regulating = static_cast<std::uint16_t>(ReplyByte(0) & 1u);
  status.setpoint = static_cast<std::uint16_t>(ReplyByte(1) * 16);
  status.power = static_cast<std::uint16_t>(ReplyByte(4));
  status.readingA = static_cast<std::uint16_t>(ReplyByte(2) * 16);
  status.readingB = static_cast<std::uint16_t>(ReplyByte(3) * 16);
  std::memcpy(result, &status, sizeof status);
}

void DecodeVersion(void* result) {
  const unsigned word = ReplyByte(0) * 256 + ReplyByte(1);
  VersionReply version;
  version.firmwareVersion = static_cast<std::uint16_t>(word & 0xFFF);
  switch (word >> 12) {
    case 0:
      version.versionKind = KindCorvaA;
      break;
    case 1:
      version.versionKind = KindLumio;
      break;
    case 3:
      version.versionKind = KindCorvaP;
      break;
    default:
      version.versionKind = 0;
      break;
  }
  std::memcpy(result, &version, sizeof version);
}

std::uint16_t Flag(unsigned value, int bit) { return static_cast<std::uint16_t>(Bit(value, bit)); }

void DecodeStatus(std::int32_t kind, void* result) {
  const unsigned a = ReplyByte(0);
  const unsigned b = ReplyByte(1);
  StatusReply status;
  std::memset(&status, 0, sizeof status);
  status.imagingState = a & 3u;
  if (IsSingleCcdKind(kind)) {
    status.relay0 = Flag(b, 0);
    status.relay1 = Flag(b, 1);
    status.relay2 = Flag(b, 2);
    status.relay3 = Flag(b, 3);
    status.fanOn = kind == KindCorvaP ? Flag(b, 4) : std::uint16_t{0};
    status.pulseCode = (a >> 2) & 7u;
    status.sensorCode = kind == KindLumio ? 2u : 1u;
    status.modeCode = Bit(a, 6) == 0 ? 0u : (Bit(a, 5) != 0 ? 3u : 2u);
  } else {
    status.trackingState = (a >> 2) & 3u;
    status.shutterState = (a >> 4) & 3u;
    status.ledState = (a >> 6) & 3u;
    status.relay0 = Flag(b, 4);
    status.relay1 = Flag(b, 5);
    status.relay2 = Flag(b, 6);
    status.relay3 = Flag(b, 7);
    status.fanOn = Flag(b, 0);
    status.pulseFlag = Flag(b, 1);
    status.holdFlag = Flag(b, 2);
    status.statusByte = static_cast<std::uint8_t>(ReplyByte(2));
    status.modeCode = 1;
  }
  std::memcpy(result, &status, sizeof status);
}

void DecodeFrame(PacketType type, std::int32_t kind, void* result) {
  if (result == nullptr) {
    return;
  }
  switch (type) {
    case PktCoolingStatus:
      DecodeCoolingStatus(result);
      break;
    case PktGetVersion:
      DecodeVersion(result);
      break;
    case PktEepromByte:
      *static_cast<std::uint8_t*>(result) = static_cast<std::uint8_t>(ReplyByte(0));
      break;
    case PktAuxBytes: {
      const auto count = static_cast<std::uint16_t>(ReplyByte(0));
      std::memcpy(result, &count, sizeof count);
      break;
    }
    case PktStatus:
      DecodeStatus(kind, result);
      break;
    default:
      break;
  }
}

bool AnyRelayTime(const void* parameters) {
  RelayParams relays;
  std::memcpy(&relays, parameters, sizeof relays);
  for (const std::uint16_t time : relays.relayTimes) {
    if (time != 0) {
      return true;
    }
  }
  return false;
}

bool IsEepromWrite(const void* parameters) {
  EepromAccess access;
  std::memcpy(&access, parameters, sizeof access);
  return access.writeFlag != 0;
}

}  // namespace

std::int16_t CameraTransaction(PacketType type, std::int32_t kind, void* parameters, void* result) {
  const std::uint16_t count = EncodePacket(type, kind, parameters);
  const std::int16_t sent = CameraSendPacket(count);
  if (sent != ResOk) {
    return sent;
  }
  return CameraReceiveReply(type, kind, result, parameters);
}

std::int16_t CameraSendPacket(std::uint16_t count) {
  std::uint32_t t0 = TickNow();
  CameraLatchWrite(latch::kControl, kStartOfPacket);
  for (unsigned i = 0;; ++i) {
    if (!AwaitReady(t0)) {
      CameraLatchWrite(latch::kControl, 0);
      return ResTxTimeout;
    }
    if (i == count) {
      return ResOk;  // the camera has taken the last nibble
    }
    if (i == 1) {
      // The camera has taken the first nibble: the start of the packet is marked.
      CameraLatchWrite(
          latch::kControl,
          static_cast<std::uint8_t>(driverState.camera.cameraControlShadow & ~kStartOfPacket));
    }
    CameraSendNibble(driverState.camera.cameraTx[i]);
    t0 = TickNow();
  }
}

std::int16_t CameraReceiveReply(PacketType type, std::int32_t kind, void* result,
                                void* parameters) {
  // The turnaround: the camera answers this toggle with its first nibble.
  CameraSendNibble(0);
  std::int16_t r = ResOk;
  switch (type) {
    case PktRelays:
      r = CameraReceiveAck();
      if (r == ResOk && AnyRelayTime(parameters)) {
        Beep();
      }
      break;
    case PktEepromByte:
      r = IsEepromWrite(parameters) ? CameraReceiveAck() : CameraReceiveFrame(type, kind, result);
      break;
    case PktCoolingStatus:
    case PktGetVersion:
    case PktStatus:
    case PktAuxBytes:
      r = CameraReceiveFrame(type, kind, result);
      break;
    case PktStartExposure:
    case PktEndExposure:
    case PktSetCooling:
    case PktPulses:
    case PktControlOutputs:
    default:
      r = CameraReceiveAck();
      break;
  }
  if (r != ResOk) {
    CameraLatchWrite(latch::kControl, 0);
  }
  return r;
}

std::int16_t CameraReceiveAck() {
  // One window for both nibbles.
  const std::uint32_t t0 = TickNow();
  if (!AwaitReady(t0)) {
    return ResRxTimeout;
  }
  const unsigned high = CameraReceiveNibble(1);
  if (!AwaitReady(t0)) {
    return ResRxTimeout;
  }
  const unsigned low = CameraReceiveNibble(0);
  return AcknowledgementResult(high * 16 + low);
}

std::int16_t CameraReceiveFrame(PacketType type, std::int32_t kind, void* result) {
  const unsigned expected = ExpectedFrameNibbles(type, kind);
  std::uint32_t t0 = TickNow();
  // Each nibble renews the window.
  const auto next = [&t0](std::uint16_t acknowledge, unsigned& nibble) {
    if (!AwaitReady(t0)) {
      return false;
    }
    nibble = CameraReceiveNibble(acknowledge);
    t0 = TickNow();
    return true;
  };

  unsigned nibble = 0;
  if (!next(1, nibble)) {
    return ResRxTimeout;
  }
  // 0xA starts a frame, 1 a NAK or CAN; an ACK's 0 has no place here.
  if (nibble != 0xA && nibble != 1) {
    return ResBadReply;
  }
  unsigned header = nibble * 16;
  if (!next(1, nibble)) {
    return ResRxTimeout;
  }
  header = (header + nibble) & 0xFF;
  if (const std::int16_t start = FrameStartResult(header); start != ResOk) {
    return start;
  }

  if (!next(1, nibble)) {
    return ResRxTimeout;
  }
  driverState.camera.replyBuffer[0] = static_cast<std::uint8_t>(nibble);
  if (nibble != type) {
    return ResBadReply;
  }
  if (!next(1, nibble)) {
    return ResRxTimeout;
  }
  driverState.camera.replyBuffer[1] = static_cast<std::uint8_t>(nibble);
  if (2 * nibble != expected) {
    return ResBadLength;
  }
  // The last nibble is left unacknowledged: handshake bit and line end equal.
  for (unsigned i = 0; i < expected; ++i) {
    if (!next(i + 1 < expected ? 1 : 0, nibble)) {
      return ResRxTimeout;
    }
    driverState.camera.replyBuffer[2 + i] = static_cast<std::uint8_t>(nibble);
  }
  DecodeFrame(type, kind, result);
  return ResOk;
}

}  // namespace corva
