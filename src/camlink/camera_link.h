// The packet link with the camera's microcontroller: packet types, the
// parameter and result records of each, and the transaction that sends a
// packet and receives its acknowledgement or reply frame.
#pragma once

#include <cstdint>

namespace corva {

// A wait for the camera fails once the tick clock has moved on by more than
// this many ticks without the camera's handshake line answering.
constexpr std::uint32_t kLinkTimeoutTicks = 5;

// What the fan, shutter and LED packet carries.
enum class OutputsByte : std::uint8_t { kFanShutterLed, kFanOnly, kNothing };

// The camera link's part of a camera kind: how its packets and replies
// differ. The kind's whole record (camera_kinds.h, above this layer) holds it.
struct KindLink {
  bool dualCcd;    // the start packet carries shutter, CCD and flag bits
  bool singleCcd;  // the end packet has no word; the short status reply
  OutputsByte outputs;
  bool fanInStatus;          // the short status reply has the fan in bit 4
  std::uint32_t sensorCode;  // the short status reply's sensor code
};

inline constexpr KindLink kDualCcdLink{true, false, OutputsByte::kFanShutterLed, false, 1};
inline constexpr KindLink kLumioLink{false, true, OutputsByte::kNothing, false, 2};
inline constexpr KindLink kCorvaPLink{false, true, OutputsByte::kFanOnly, true, 1};
// A kind only an EEPROM can name: the dual-CCD heads' packets without their
// start bits.
inline constexpr KindLink kUnknownLink{false, false, OutputsByte::kFanShutterLed, false, 1};

const KindLink& KindLinkOf(std::int32_t kind);

enum PacketType : std::uint8_t {
  PktStartExposure = 0,   // StartParams (10 bytes)
  PktEndExposure = 1,     // EndParams (one word, bit 0 encoded)
  PktSetCooling = 2,      // CoolingRecord
  PktCoolingStatus = 3,   // reply: CoolingStatus
  PktRelays = 4,          // RelayPacket
  PktPulses = 5,          // PulseParams, pulseWidth as the camera takes it
  PktGetVersion = 6,      // reply: VersionReply
  PktEepromByte = 7,      // EepromAccess; a read replies one byte
  PktControlOutputs = 8,  // OutputsParams
  PktStatus = 9,          // reply: StatusReply
  PktAuxBytes = 11,       // auxiliary bytes record (count word, then bytes); reply: one word
};

#pragma pack(push, 1)

// Built by set cooling.
struct CoolingRecord {
  std::uint32_t coolingMode;
  std::uint16_t setpoint;
  std::uint16_t power;
};

// Built by the EEPROM reader.
struct EepromAccess {
  std::uint8_t address;
  std::uint8_t data;
  std::uint16_t writeFlag;
};

struct VersionReply {
  std::uint16_t firmwareVersion;
  std::uint16_t versionKind;
};

struct StatusReply {
  std::uint32_t imagingState;
  std::uint32_t trackingState;
  std::uint32_t shutterState;
  std::uint32_t ledState;
  std::uint16_t relay0;
  std::uint16_t relay1;
  std::uint16_t relay2;
  std::uint16_t relay3;
  std::uint16_t fanOn;
  std::uint16_t pulseFlag;
  std::uint16_t holdFlag;
  std::uint8_t statusByte;
  std::uint32_t pulseCode;
  std::uint32_t sensorCode;
  std::uint32_t modeCode;
};

// The relay packet: the four times as the camera takes them, and whether
// they are in units of 16 (built by the relays command).
struct RelayPacket {
  std::uint16_t relayTimes[4];
  std::uint8_t scaled;
};

#pragma pack(pop)

// What answers a packet: the acknowledgement, a data frame, or (the EEPROM
// byte) the acknowledgement of a write and the frame of a read.
enum class PacketReply : std::uint8_t { kAck, kFrame, kFrameUnlessWrite };

class PacketWriter;

// One row per packet type: its encoder, which takes the type's record (or
// nothing), the reply it expects, the data nibbles of that reply frame
// (for the dual-CCD heads and for the single-CCD ones) and the decoder that
// turns the frame into the type's result record.
struct PacketRow {
  PacketType type;
  void (*encode)(PacketWriter& out, std::int32_t kind, const void* record);
  PacketReply reply;
  std::uint8_t frameNibbles;
  std::uint8_t singleCcdFrameNibbles;
  void (*decode)(std::int32_t kind, void* result);
};

// The row of `type`; a type without one gets a packet of no data, answered
// by the acknowledgement.
const PacketRow& PacketRowOf(PacketType type);

// Builds the packet for `type` into cameraTx and returns its nibble count.
std::uint16_t EncodePacket(PacketType type, std::int32_t kind, const void* parameters);

// One exchange: encode, send, receive and decode. Returns ResOk, ResTxTimeout,
// ResRxTimeout, ResNak, ResCan, ResBadReply or ResBadLength; `result` is
// written only after a complete, well-formed reply.
[[nodiscard]] std::int16_t CameraTransaction(PacketType type, std::int32_t kind,
                                             const void* parameters, void* result);

[[nodiscard]] std::int16_t CameraSendPacket(std::uint16_t count);
[[nodiscard]] std::int16_t CameraReceiveReply(PacketType type, std::int32_t kind, void* result,
                                              const void* parameters);
[[nodiscard]] std::int16_t CameraReceiveAck();
[[nodiscard]] std::int16_t CameraReceiveFrame(PacketType type, std::int32_t kind, void* result);

// The camera EEPROM record: 32 bytes, words little-endian.
constexpr int kEepromSize = 32;
namespace eeprom {
constexpr int kChecksum = 0;  // word: 0xFFFF minus the sum of bytes 2 to 31
constexpr int kVersion = 2;   // only 1 is valid
constexpr int kKind = 3;      // the camera kind
constexpr int kByte4 = 4;
constexpr int kByte5 = 5;
constexpr int kTrackingExtra = 6;  // word
constexpr int kTrackingGain = 8;   // word, four decimal digits
constexpr int kImagingExtra = 10;  // word
constexpr int kImagingGain = 12;   // word, four decimal digits
constexpr int kWords = 14;         // four words
constexpr int kSerialText = 22;    // ten bytes, zero-terminated when shorter
constexpr int kSerialTextSize = 10;
}  // namespace eeprom

// Reads the 32-byte EEPROM into `record`; ResChecksum and ResEepromInvalid
// leave a usable record (the defaults, or the contents with the version
// corrected). The buffer always holds a record afterwards.
[[nodiscard]] std::int16_t ReadEeprom(std::int32_t kind, std::uint8_t* record);
std::uint16_t EepromChecksum(const std::uint8_t* record);

}  // namespace corva
