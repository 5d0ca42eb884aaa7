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
static_assert(sizeof(RelayPacket) == 9);

namespace {

constexpr std::uint8_t kStartOfPacket = 4;  // control bit 2

// Polls the handshake until the camera's line matches the driver's bit;
// false once the tick clock has moved on by more than the time-out from t0.
bool AwaitReady(std::uint32_t t0) { return AwaitHandshake(CameraReady, t0, kLinkTimeoutTicks); }

// Data nibbles of the frame that answers each request.
unsigned ExpectedFrameNibbles(PacketType type, std::int32_t kind) {
  const PacketRow& row = PacketRowOf(type);
  return KindLinkOf(kind).singleCcd ? row.singleCcdFrameNibbles : row.frameNibbles;
}

bool IsEepromWrite(const void* parameters) {
  EepromAccess access;
  std::memcpy(&access, parameters, sizeof access);
  return access.writeFlag != 0;
}

}  // namespace

std::int16_t CameraTransaction(PacketType type, std::int32_t kind, const void* parameters,
                               void* result) {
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
                                const void* parameters) {
  // The turnaround: the camera answers this toggle with its first nibble.
  CameraSendNibble(0);
  std::int16_t r = ResOk;
  switch (PacketRowOf(type).reply) {
    case PacketReply::kFrame:
      r = CameraReceiveFrame(type, kind, result);
      break;
    case PacketReply::kFrameUnlessWrite:
      r = IsEepromWrite(parameters) ? CameraReceiveAck() : CameraReceiveFrame(type, kind, result);
      break;
    case PacketReply::kAck:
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
  if (const PacketRow& row = PacketRowOf(type); result != nullptr && row.decode != nullptr) {
    row.decode(kind, result);
  }
  return ResOk;
}

}  // namespace corva
