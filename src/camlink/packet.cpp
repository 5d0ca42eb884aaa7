// The packet encoder: every request to the camera's microcontroller is the
// start mark A 5, the type, a length nibble and the data bytes as nibble
// pairs, high nibble first, one nibble per byte of cameraTx.
#include <cstddef>
#include <cstring>

#include "caller_records.h"
#include "camera_link.h"
#include "corvaa32.h"
#include "driver_state.h"

namespace corva {

// Appends to cameraTx; the packet starts at nibble 0 for every exchange.
class PacketWriter {
 public:
  void Nibble(unsigned value) {
    driverState.camera.cameraTx[count_++] = static_cast<std::uint8_t>(value & 0x0F);
  }
  void Byte(unsigned value) {
    Nibble(value >> 4);
    Nibble(value);
  }
  void Word(unsigned value) {
    Byte(value >> 8);
    Byte(value & 0xFF);
  }
  std::uint16_t count() const { return count_; }

 private:
  std::uint16_t count_ = 0;
};

namespace {

unsigned Limit(unsigned value, unsigned most) { return value > most ? most : value; }

void EncodeStartExposure(PacketWriter& out, std::int32_t kind, const StartParams& start) {
  std::uint32_t time = start.exposureTime & 0xFFFFFF;
  // With the shutter code 1 the dual-CCD heads add the shutter's own 0.11 s.
  const bool dual = KindLinkOf(kind).dualCcd;
  if (dual && start.shutterCode == 1) {
    time = time > 11 ? time - 11 : 0;
  }
  const std::uint32_t most = start.ccd == 1 ? 0xFFFF : 0xFFFFFF;
  if (time > most) {
    time = most;
  }
  unsigned code = start.optionCode >= 1 && start.optionCode <= 3 ? start.optionCode : 0;
  if (dual) {
    code += (start.shutterCode & 3u) << 2;
    code += (start.ccd & 1u) << 4;
    code += ((start.exposureTime >> 30) & 1u) << 5;
  }
  out.Nibble(4);
  out.Byte(time >> 16);
  out.Byte((time >> 8) & 0xFF);
  out.Byte(time & 0xFF);
  out.Byte(code);
}

void EncodeEndExposure(PacketWriter& out, std::int32_t kind, const EndParams& end) {
  if (KindLinkOf(kind).singleCcd) {
    out.Nibble(0);
    return;
  }
  out.Nibble(1);
  out.Byte(end.endWord & 1u);
}

void EncodeSetCooling(PacketWriter& out, std::int32_t, const CoolingRecord& cooling) {
  out.Nibble(3);
  switch (cooling.coolingMode) {
    case 0:
    case 1:
      // The camera keeps the top 8 of the setpoint's 12 bits.
      out.Byte(cooling.coolingMode);
      out.Byte(Limit(cooling.setpoint, 0xFFF) >> 4);
      break;
    case 2:
      out.Byte(2);
      out.Byte(Limit(cooling.setpoint, 255));
      break;
    default:
      // Set cooling refuses other modes before anything is sent; should one
      // arrive all the same, its low byte goes out with the setpoint's.
      out.Byte(cooling.coolingMode & 0xFF);
      out.Byte(cooling.setpoint & 0xFFu);
      break;
  }
  out.Byte(Limit(cooling.power, 255));
}

void EncodeRelays(PacketWriter& out, std::int32_t, const RelayPacket& relays) {
  out.Nibble(5);
  for (const std::uint16_t time : relays.relayTimes) {
    out.Byte(Limit(time, 255));
  }
  out.Byte(relays.scaled);
}

// The width as the camera takes it (the pulses command has corrected it);
// the period is sent less the width and the 38 counts the camera adds.
void EncodePulses(PacketWriter& out, std::int32_t, const PulseParams& pulses) {
  out.Nibble(5);
  out.Byte(Limit(pulses.pulseCount, 255));
  if (pulses.pulseWidth == 0) {
    out.Word(0);
    out.Word(Limit(pulses.pulsePeriod, 7));
    return;
  }
  const unsigned width = pulses.pulseWidth;
  const unsigned period = pulses.pulsePeriod;
  out.Word(width);
  out.Word(period >= width + 38 ? period - width - 38 : 0);
}

void EncodeEepromByte(PacketWriter& out, std::int32_t, const EepromAccess& access) {
  out.Nibble(2);
  out.Byte((access.address & 0x7Fu) + (access.writeFlag == 0 ? 0x80u : 0u));  // bit 7: read
  out.Byte(access.data);
}

void EncodeControlOutputs(PacketWriter& out, std::int32_t kind, const OutputsParams& outputs) {
  const unsigned fan = outputs.fan != 0 ? 0x10u : 0u;
  unsigned byte = 0;
  switch (KindLinkOf(kind).outputs) {
    case OutputsByte::kFanShutterLed:
      byte = (outputs.shutter & 3u) + 4 * (outputs.led & 3u) + fan;
      break;
    case OutputsByte::kFanOnly:
      byte = fan;
      break;
    case OutputsByte::kNothing:
      break;
  }
  out.Nibble(1);
  out.Byte(byte);
}

void EncodeAuxBytes(PacketWriter& out, std::int32_t, const void* parameters) {
  const auto* record = static_cast<const std::uint8_t*>(parameters);
  // The count byte and the bytes that follow always agree: a count above 255
  // cannot be carried and is refused before it gets here.
  const unsigned count = LoadRecord<std::uint16_t>(record) & 0xFFu;
  out.Nibble(0);
  out.Byte(count);
  for (unsigned i = 0; i < count; ++i) {
    out.Byte(record[2 + i]);
  }
}

// A request without data: the length nibble 0.
void EncodeNoData(PacketWriter& out, std::int32_t, const void*) { out.Nibble(0); }

// An encoder of the type's record, which the caller's handler has built.
template <typename Record, void (*encode)(PacketWriter&, std::int32_t, const Record&)>
void Encode(PacketWriter& out, std::int32_t kind, const void* record) {
  encode(out, kind, LoadRecord<Record>(record));
}

// Reply byte k of the frame held in the reply buffer (after type and length).
unsigned ReplyByte(int k) {
  const std::uint8_t* data = driverState.camera.replyBuffer + 2;
  return data[2 * k] * 16u + data[2 * k + 1];
}

unsigned Bit(unsigned value, int bit) { return (value >> bit) & 1u; }

void DecodeCoolingStatus(std::int32_t, void* result) {
  CoolingStatus status;
  status.regulating = static_cast<std::uint16_t>(ReplyByte(0) & 1u);
  status.setpoint = static_cast<std::uint16_t>(ReplyByte(1) * 16);
  status.power = static_cast<std::uint16_t>(ReplyByte(4));
  status.readingA = static_cast<std::uint16_t>(ReplyByte(2) * 16);
  status.readingB = static_cast<std::uint16_t>(ReplyByte(3) * 16);
  std::memcpy(result, &status, sizeof status);
}

void DecodeVersion(std::int32_t, void* result) {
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
  const KindLink& link = KindLinkOf(kind);
  if (link.singleCcd) {
    status.relay0 = Flag(b, 0);
    status.relay1 = Flag(b, 1);
    status.relay2 = Flag(b, 2);
    status.relay3 = Flag(b, 3);
    status.fanOn = link.fanInStatus ? Flag(b, 4) : std::uint16_t{0};
    status.pulseCode = (a >> 2) & 7u;
    status.sensorCode = link.sensorCode;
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

void DecodeEepromByte(std::int32_t, void* result) {
  *static_cast<std::uint8_t*>(result) = static_cast<std::uint8_t>(ReplyByte(0));
}

void DecodeAuxCount(std::int32_t, void* result) {
  const auto count = static_cast<std::uint16_t>(ReplyByte(0));
  std::memcpy(result, &count, sizeof count);
}

using enum PacketReply;

constexpr PacketRow kNoRow{PacketType{10}, EncodeNoData, kAck, 0, 0, nullptr};

// Indexed by packet type.
constexpr PacketRow kPacketRows[] = {
    {PktStartExposure, Encode<StartParams, EncodeStartExposure>, kAck, 0, 0, nullptr},
    {PktEndExposure, Encode<EndParams, EncodeEndExposure>, kAck, 0, 0, nullptr},
    {PktSetCooling, Encode<CoolingRecord, EncodeSetCooling>, kAck, 0, 0, nullptr},
    {PktCoolingStatus, EncodeNoData, kFrame, 10, 10, DecodeCoolingStatus},
    {PktRelays, Encode<RelayPacket, EncodeRelays>, kAck, 0, 0, nullptr},
    {PktPulses, Encode<PulseParams, EncodePulses>, kAck, 0, 0, nullptr},
    {PktGetVersion, EncodeNoData, kFrame, 4, 4, DecodeVersion},
    {PktEepromByte, Encode<EepromAccess, EncodeEepromByte>, kFrameUnlessWrite, 2, 2,
     DecodeEepromByte},
    {PktControlOutputs, Encode<OutputsParams, EncodeControlOutputs>, kAck, 0, 0, nullptr},
    {PktStatus, EncodeNoData, kFrame, 6, 4, DecodeStatus},
    kNoRow,
    {PktAuxBytes, EncodeAuxBytes, kFrame, 2, 2, DecodeAuxCount},
};
constexpr std::size_t kPacketTypes = sizeof(kPacketRows) / sizeof(kPacketRows[0]);
static_assert(kPacketTypes == PktAuxBytes + 1);

constexpr bool EveryTypeInItsPlace() {
  for (std::size_t type = 0; type < kPacketTypes; ++type) {
    if (kPacketRows[type].type != type) {
      return false;
    }
  }
  return true;
}
static_assert(EveryTypeInItsPlace());

}  // namespace

const KindLink& KindLinkOf(std::int32_t kind) {
  switch (kind) {
    case KindCorvaA:
    case KindCorvaB:
      return kDualCcdLink;
    case KindLumio:
      return kLumioLink;
    case KindCorvaP:
      return kCorvaPLink;
    default:
      return kUnknownLink;
  }
}

const PacketRow& PacketRowOf(PacketType type) {
  return type < kPacketTypes ? kPacketRows[type] : kNoRow;
}

std::uint16_t EncodePacket(PacketType type, std::int32_t kind, const void* parameters) {
  PacketWriter out;
  out.Nibble(0xA);
  out.Nibble(0x5);
  out.Nibble(type);
  PacketRowOf(type).encode(out, kind, parameters);
  return out.count();
}

}  // namespace corva
