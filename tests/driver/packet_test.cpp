/*
 * Checks how EncodePacket turns a command's parameter record into the nibbles sent to the camera.
 * Each table row gives a packet type, a camera kind and the raw record bytes; the test encodes
 * them, then compares the returned count, the nibbles left in driverState.camera.cameraTx and the
 * record afterwards. The kind matters because dual and single-CCD heads encode the same record
 * differently.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "camera_link.h"
#include "driver_state.h"

namespace corva {
namespace {

using test::Bytes;
using test::RecordBytes;
using Nibbles = std::vector<std::uint8_t>;

Nibbles N(const std::string& digits) { return test::HexNibbles(digits); }

struct PacketCase {
  const char* name;
  PacketType type;
  std::int32_t kind;
  Bytes record;  // empty: no parameters
  Nibbles packet;
  Bytes recordAfter;  // empty: as before
};

// The packet carries a 24-bit time and a code byte. For CCD 1, time 0x40000005, option 2 and
// shutter 1, the time 5 less 11 floors at 0, and the code is 0x10 for the CCD, 0x20 for bit 30, 1
// << 2 for the shutter and 2 for the option: 0x36.
Bytes Start(std::uint16_t ccd, std::uint32_t time, std::uint16_t option, std::uint16_t shutter) {
  return RecordBytes(StartParams{ccd, time, option, shutter});
}
// The setpoint is sent as one byte, shifted right by 4 except in mode 2: 0x800 becomes 80, while
// 0x12 in mode 2 stays 12.
Bytes Cooling(std::uint32_t mode, std::uint16_t setpoint, std::uint16_t power) {
  return RecordBytes(CoolingRecord{mode, setpoint, power});
}
// On dual heads the byte is fan << 4, led << 2 and shutter, each masked: 5, 7, 7 gives 1 << 4, 3
// << 2 and 3, so 1F.
Bytes Outputs(std::uint16_t fan, std::uint16_t shutter, std::uint16_t led) {
  return RecordBytes(OutputsParams{fan, shutter, led});
}
// Bit 7 of the address marks a read: address 5 is sent as 85 for a read, and 0x85 as 05 for a
// write.
Bytes Eeprom(std::uint8_t address, std::uint8_t data, std::uint16_t writeFlag) {
  return RecordBytes(EepromAccess{address, data, writeFlag});
}

class EncodePacketTest : public ::testing::TestWithParam<PacketCase> {
 protected:
  void SetUp() override { ResetDriverState(); }
};

TEST_P(EncodePacketTest, BuildsTheNibblesAndCorrectsTheRecord) {
  const PacketCase& c = GetParam();
  // A copy, because EncodePacket gets a writable pointer. ShutterTakes11Off sends time 1 but
  // expects the record to keep its 12.
  Bytes record = c.record;
  const std::uint16_t count =
      EncodePacket(c.type, c.kind, record.empty() ? nullptr : record.data());
  ASSERT_EQ(count, c.packet.size());
  EXPECT_EQ(Nibbles(driverState.camera.cameraTx, driverState.camera.cameraTx + count), c.packet);
  EXPECT_EQ(record, c.recordAfter.empty() ? c.record : c.recordAfter);
}

// clang-format off
const PacketCase kPacketCases[] = {
    // The worked packets.
    {"Status", PktStatus, 4, {}, N("A590"), {}},
    {"StartImaging", PktStartExposure, 4, Start(0, 100, 1, 0), N("A504 0000 6401"), {}},
    {"StartTrackingWithShutterAndFlag", PktStartExposure, 4, Start(1, 0x40000005, 2, 1),
     N("A504 0000 0036"), {}},
    {"SetCooling", PktSetCooling, 4, Cooling(1, 0x800, 207), N("A523 0180 CF"), {}},
    {"EepromRead", PktEepromByte, 4, Eeprom(5, 0, 0), N("A572 8500"), {}},
    {"Outputs", PktControlOutputs, 4, Outputs(1, 0, 2), N("A581 18"), {}},
    {"AuxBytes", PktAuxBytes, 4, Bytes{2, 0, 0x12, 0x34}, N("A5B0 0212 34"), {}},
    // Exposure time and code byte.
    {"ShutterTakes11Off", PktStartExposure, 4, Start(0, 12, 0, 1), N("A504 0000 0104"), {}},
    {"ShutterTimeFloorsAtZero", PktStartExposure, 4, Start(0, 11, 0, 1), N("A504 0000 0004"), {}},
    {"OtherShutterCodeKeepsTime", PktStartExposure, 4, Start(0, 11, 0, 2), N("A504 0000 0B08"), {}},
    {"ShutterCorrectionOnCorvaB", PktStartExposure, 5, Start(0, 12, 0, 1), N("A504 0000 0104"), {}},
    {"TrackingTimeLimited", PktStartExposure, 4, Start(1, 0x10000, 0, 0), N("A504 00FF FF10"), {}},
    {"ImagingTimeKeeps24BitsAndBit30", PktStartExposure, 4, Start(0, 0xFFFFFFFF, 0, 0),
     N("A504 FFFF FF20"), {}},
    {"SingleCcdCodeCarriesOnlyOption", PktStartExposure, 6, Start(1, 0x40000064, 3, 1),
     N("A504 0000 6403"), {}},
    {"OptionAbove3SendsNothing", PktStartExposure, 6, Start(0, 100, 4, 0), N("A504 0000 6400"), {}},
    {"OtherKindIsNotDual", PktStartExposure, 7, Start(1, 12, 1, 1), N("A504 0000 0C01"), {}},
    // End of exposure.
    {"EndOnDual", PktEndExposure, 4, Bytes{3, 0}, N("A511 01"), {}},
    {"EndOnLumio", PktEndExposure, 6, Bytes{1, 0}, N("A510"), {}},
    {"EndOnCorvaP", PktEndExposure, 8, Bytes{1, 0}, N("A510"), {}},
    // Cooling limits.
    {"CoolingSetpointLimitedThenShifted", PktSetCooling, 4, Cooling(0, 5000, 1000),
     N("A523 00FF FF"), {}},
    {"CoolingMode2SetpointLimited", PktSetCooling, 4, Cooling(2, 300, 0), N("A523 02FF 00"), {}},
    {"CoolingMode2SetpointUnshifted", PktSetCooling, 4, Cooling(2, 0x12, 5), N("A523 0212 05"), {}},
    // Relay scaling.
    // Pulse corrections.
    // EEPROM access and outputs.
    {"EepromWriteDropsBit7", PktEepromByte, 4, Eeprom(0x85, 0x3C, 1), N("A572 053C"), {}},
    {"OutputsMasked", PktControlOutputs, 5, Outputs(5, 7, 7), N("A581 1F"), {}},
    {"OutputsCorvaPFanOnly", PktControlOutputs, 8, Outputs(1, 3, 3), N("A581 10"), {}},
    {"OutputsCorvaPFanOff", PktControlOutputs, 8, Outputs(0, 3, 3), N("A581 00"), {}},
    {"OutputsLumioNothing", PktControlOutputs, 6, Outputs(1, 3, 3), N("A581 00"), {}},
    {"AuxNoBytes", PktAuxBytes, 4, Bytes{0, 0}, N("A5B0 00"), {}},
    {"VersionRequest", PktGetVersion, 4, {}, N("A560"), {}},
    {"CoolingStatusRequest", PktCoolingStatus, 4, {}, N("A530"), {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Packets, EncodePacketTest, ::testing::ValuesIn(kPacketCases),
                         [](const ::testing::TestParamInfo<PacketCase>& param) {
                           // googletest makes this part of the test name, so row names must be
                           // unique and hold only letters, digits and underscores.
                           return std::string(param.param.name);
                         });

// The size is 4 header nibbles, 2 for the count and 2 for each of 255 bytes, 516 in all. The last
// byte is 254, or 0xFE, sent high nibble first, so the buffer must end in F, E.
TEST(EncodePacket, LargestAuxPacketFillsTheBufferExactly) {
  ResetDriverState();
  AuxSendParams aux{};
  aux.auxCount = 255;
  for (int i = 0; i < 255; ++i) {
    aux.bytes[i] = static_cast<std::uint8_t>(i);
  }
  ASSERT_EQ(EncodePacket(PktAuxBytes, 4, &aux), kCameraTxSize);
  EXPECT_EQ(driverState.camera.cameraTx[4], 0xF);
  EXPECT_EQ(driverState.camera.cameraTx[5], 0xF);
  EXPECT_EQ(driverState.camera.cameraTx[kCameraTxSize - 2], 0xF);
  EXPECT_EQ(driverState.camera.cameraTx[kCameraTxSize - 1], 0xE);
}

}  // namespace
}  // namespace corva
