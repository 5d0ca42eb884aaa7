// The packet encoder: every request to the camera's microcontroller is the
// start mark A 5, the type, a length nibble and the data bytes as nibble
// pairs, high nibble first, one nibble per byte of cameraTx.
#include <cstring>

#include "camera_link.h"
#include "corvaa32.h"
#include "driver_state.h"

namespace corva {

namespace {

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

template <typename Record>
Record Load(const void* parameters) {
  Record record;
  std::memcpy(&record, parameters, sizeof record);
  return record;
}

template <typename Record>
void Store(void* parameters, const Record& record) {
  std::memcpy(parameters, &record, sizeof record);
}

unsigned Limit(unsigned value, unsigned most) { return value > most ? most : value; }

void EncodeStartExposure(PacketWriter& out, std::int32_t kind, const void* parameters) {
  const StartParams start = Load<StartParams>(parameters);
  std::uint32_t time = start.exposureTime & 0xFFFFFF;
  // With the shutter code 1 the dual-CCD heads add the shutter's own 0.11 s.
  if (IsDualCcdKind(kind) && start.shutterCode == 1) {
    time = time > 11 ? time - 11 : 0;
  }
  const std::uint32_t most = start.ccd == 1 ? 0xFFFF : 0xFFFFFF;
  if (time > most) {
    time = most;
  }
  unsigned code = start.optionCode >= 1 && start.optionCode <= 3 ? start.optionCode : 0;
  if (IsDualCcdKind(kind)) {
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

void EncodeEndExposure(PacketWriter& out, std::int32_t kind, const void* parameters) {
  if (IsSingleCcdKind(kind)) {
    out.Nibble(0);
    return;
  }
  out.Nibble(1);
  out.Byte(Load<std::uint16_t>(parameters) & 1u);
}

void EncodeSetCooling(PacketWriter& out, const void* parameters) {
  const CoolingRecord cooling = Load<CoolingRecord>(parameters);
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

void EncodeRelays(PacketWriter& out, void* parameters) {
  RelayParams relays = Load<RelayParams>(parameters);
  unsigned scaled = 0;
  for (const std::uint16_t time : relays.relayTimes) {
    if (time > 255) {
      scaled = 1;
    }
  }
  // Times above 255 go out in units of 16; the caller's record shows them so.
  if (scaled != 0) {
    for (std::uint16_t& time : relays.relayTimes) {
      time = static_cast<std::uint16_t>(time >> 4);
    }
    Store(parameters, relays);
  }
  out.Nibble(5);
  for (const std::uint16_t time : relays.relayTimes) {
    out.Byte(Limit(time, 255));
  }
  out.Byte(scaled);
}

void EncodePulses(PacketWriter& out, void* parameters) {
  PulseParams pulses = Load<PulseParams>(parameters);
  out.Nibble(5);
  out.Byte(Limit(pulses.pulseCount, 255));
  if (pulses.pulseWidth == 0) {
    out.Word(0);
    out.Word(Limit(pulses.pulsePeriod, 7));
    return;
  }
  // The camera's pulse takes 9 counts longer than asked, and its period 38
  // more than the pulse: both are sent corrected.
  const unsigned width = pulses.pulseWidth <= 9 ? 1u : pulses.pulseWidth - 9u;
  pulses.pulseWidth = static_cast<std::uint16_t>(width);
  Store(parameters, pulses);
  const unsigned period = pulses.pulsePeriod;
  out.Word(width);
  out.Word(period >= width + 38 ? period - width - 38 : 0);
}

void EncodeEepromByte(PacketWriter& out, const void* parameters) {
  const EepromAccess access = Load<EepromAccess>(parameters);
  out.Nibble(2);
  out.Byte((access.address & 0x7Fu) + (access.writeFlag == 0 ? 0x80u : 0u));  // bit 7: read
  out.Byte(access.data);
}

void EncodeControlOutputs(PacketWriter& out, std::int32_t kind, const void* parameters) {
  const OutputsParams outputs = Load<OutputsParams>(parameters);
  const unsigned fan = outputs.fan != 0 ? 0x10u : 0u;
  unsigned byte = 0;
  if (kind == KindCorvaP) {
    byte = fan;
  } else if (kind != KindLumio) {
    byte = (outputs.shutter & 3u) + 4 * (outputs.led & 3u) + fan;
  }
  out.Nibble(1);
  out.Byte(byte);
}

void EncodeAuxBytes(PacketWriter& out, const void* parameters) {
  const auto* record = static_cast<const std::uint8_t*>(parameters);
  // The count byte and the bytes that follow always agree: a count above 255
  // cannot be carried and is refused before it gets here.
  const unsigned count = Load<std::uint16_t>(record) & 0xFFu;
  out.Nibble(0);
  out.Byte(count);
  for (unsigned i = 0; i < count; ++i) {
    out.Byte(record[2 + i]);
  }
}

}  // namespace

std::uint16_t EncodePacket(PacketType type, std::int32_t kind, void* parameters) {
  PacketWriter out;
  out.Nibble(0xA);
  out.Nibble(0x5);
  out.Nibble(type);
  switch (type) {
    case PktStartExposure:
      EncodeStartExposure(out, kind, parameters);
      break;
    case PktEndExposure:
      EncodeEndExposure(out, kind, parameters);
      break;
    case PktSetCooling:
      EncodeSetCooling(out, parameters);
      break;
    case PktRelays:
      EncodeRelays(out, parameters);
      break;
    case PktPulses:
      EncodePulses(out, parameters);
      break;
    case PktEepromByte:
      EncodeEepromByte(out, parameters);
      break;
    case PktControlOutputs:
      EncodeControlOutputs(out, kind, parameters);
      break;
    case PktAuxBytes:
      EncodeAuxBytes(out, parameters);
      break;
    case PktCoolingStatus:
    case PktGetVersion:
    case PktStatus:
    default:
      out.Nibble(0);
      break;
  }
  return out.count();
}

}  // namespace corva
