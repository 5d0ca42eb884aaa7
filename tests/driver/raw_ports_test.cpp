/*
 * Sends the raw port commands through DuzUruCommand and compares the port accesses they cause, in
 * order, with exact lists. The machine of the fixture notes each access in its log, and its reader
 * function supplies what a read returns, so a test can play the device's side. Result structures
 * are filled with marker values beforehand, which shows the fields a command leaves alone. The
 * last test runs the commands without any link and checks that the driver's camera state stays at
 * zero.
 */
#include <gtest/gtest.h>

#include <vector>

#include "corvaa32.h"
#include "driver_state.h"
#include "recording_test.h"

namespace corva {
namespace {

using test::PortAccess;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 0x2BC;  // not a camera port: the commands go where they are told

class RawPortsTest : public test::RecordingTest {};

TEST_F(RawPortsTest, WriteByteStrobesTheLow7Bits) {
  // Bit 7 is the strobe: the low seven bits of 0x1A5 are 0x25, written with the strobe low, high
  // (0xA5) and low again.
  PortWriteByteParams write{kPort, 0x1A5};
  ASSERT_EQ(DuzUruCommand(CmdPortWriteByte, &write, nullptr), ResOk);
  EXPECT_EQ(machine.log, (std::vector<PortAccess>{{PortAccess::kOut, kPort, 0x25},
                                                  {PortAccess::kOut, kPort, 0xA5},
                                                  {PortAccess::kOut, kPort, 0x25}}));
}

TEST_F(RawPortsTest, WriteBytesStrobesEachByteInOrder) {
  // Both bytes have the same low seven bits, so 0xC1 goes out just like 0x41: its own bit 7 is
  // lost to the strobe.
  const std::uint8_t data[] = {0x41, 0xC1};
  PortWriteBytesParams write{kPort, 2, data};
  ASSERT_EQ(DuzUruCommand(CmdPortWriteBytes, &write, nullptr), ResOk);
  EXPECT_EQ(machine.Writes(kPort), (Bytes{0x41, 0xC1, 0x41, 0x41, 0xC1, 0x41}));
  EXPECT_EQ(machine.log.size(), 6u);
}

TEST_F(RawPortsTest, WriteBytesWithNoCountWritesNothing) {
  const std::uint8_t data[] = {0x41};
  // The count is signed and is looked at before the data pointer, so a null pointer is accepted
  // when nothing is to be written. Taken as unsigned, -32768 would mean 32768 bytes.
  for (const std::int16_t count : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{-32768}}) {
    PortWriteBytesParams write{kPort, count, data};
    EXPECT_EQ(DuzUruCommand(CmdPortWriteBytes, &write, nullptr), ResOk);
    PortWriteBytesParams noData{kPort, count, nullptr};
    EXPECT_EQ(DuzUruCommand(CmdPortWriteBytes, &noData, nullptr), ResOk);
  }
  EXPECT_TRUE(machine.log.empty());
}

TEST_F(RawPortsTest, WriteBytesWithoutDataIsRefused) {
  PortWriteBytesParams write{kPort, 3, nullptr};
  EXPECT_EQ(DuzUruCommand(CmdPortWriteBytes, &write, nullptr), ResBadParameter);
  EXPECT_TRUE(machine.log.empty());
}

TEST_F(RawPortsTest, ReadBitsSelectsWithTwoBitsAndReturnsTheStatusInputs) {
  machine.reader = [](std::uint16_t) -> std::uint8_t { return 0xF8; };
  // Of the selector 6 (binary 110) the low two bits remain, giving 2, which goes out in bits 4 and
  // 5 as 0x20. The answer is the upper five status bits: 0xF8 shifted right by 3 is 31, and 0x07
  // gives 0.
  PortReadBitsParams read{kPort, 6};
  PortReadBitsResult result{0xBEEF, 0xEEEE};
  ASSERT_EQ(DuzUruCommand(CmdPortReadBits, &read, &result), ResOk);
  EXPECT_EQ(machine.log, (std::vector<PortAccess>{{PortAccess::kOut, kPort, 0x20},
                                                  {PortAccess::kIn, kPort + 1, 0xF8}}));
  EXPECT_EQ(result.statusBits, 31);
  EXPECT_EQ(result.untouched, 0xBEEF);

  machine.reader = [](std::uint16_t) -> std::uint8_t { return 0x07; };
  ASSERT_EQ(DuzUruCommand(CmdPortReadBits, &read, &result), ResOk);
  EXPECT_EQ(result.statusBits, 0);
  EXPECT_EQ(result.untouched, 0xBEEF);
}

TEST_F(RawPortsTest, ShiftOutClocksSixteenBitsMostSignificantFirst) {
  PortShiftOutParams shift{kPort, 0x8001};
  ASSERT_EQ(DuzUruCommand(CmdPortShiftOut, &shift, nullptr), ResOk);
  // Each bit takes three control writes, with the data in bit 0 and the clock in bit 1 going low,
  // high, low. Sixteen bits make 48 writes, so entry 48 of the log is the first of the four data
  // writes.
  Bytes control = {1, 3, 1};
  for (int i = 0; i < 14; ++i) {
    control.insert(control.end(), {0, 2, 0});
  }
  control.insert(control.end(), {1, 3, 1});
  EXPECT_EQ(machine.Writes(kPort + 2), control);
  EXPECT_EQ(machine.Writes(kPort), (Bytes{0x38, 0xB8, 0x30, 0xB0}));
  // The control register first, then the data register.
  EXPECT_EQ(machine.log[48].port, kPort);
  EXPECT_EQ(machine.log.size(), 52u);
}

TEST_F(RawPortsTest, ReadWordAssemblesFourNibblesHighFirst) {
  // The select byte written last decides the nibble on the status inputs:
  // 0xA after 0x30, 0xB after 0x20, 0xC after 0x10, 0xD after 0x00.
  machine.reader = [this](std::uint16_t) -> std::uint8_t {
    const std::uint8_t nibbles[4] = {0xD, 0xC, 0xB, 0xA};
    // The last log entry has to be the select byte, so this reader works only for a command that
    // writes before each read.
    const std::uint8_t select = machine.log.back().value;
    // The nibble sits in bits 3 to 6, and bit 7 is set as a disturbance: 0xA is returned as 0xD0,
    // which shifted by 3 is 0x1A, so the command must mask it to get 0xA.
    return static_cast<std::uint8_t>(0x80 | (nibbles[(select >> 4) & 3] << 3));
  };
  PortReadWordParams read{kPort};
  PortReadWordResult result{0xBEEF, 0};
  ASSERT_EQ(DuzUruCommand(CmdPortReadWord, &read, &result), ResOk);
  EXPECT_EQ(machine.Writes(kPort), (Bytes{0x30, 0x20, 0x10, 0x00}));
  EXPECT_EQ(machine.Reads(kPort + 1), 4u);
  EXPECT_EQ(result.nibbleWord, 0xABCD);
  EXPECT_EQ(result.untouched, 0xBEEF);
}

TEST_F(RawPortsTest, AllRunWithoutACameraAndTouchNoDriverState) {
  const std::uint8_t data[] = {1};
  PortWriteBytesParams bytes{kPort, 1, data};
  PortWriteByteParams byte{kPort, 1};
  PortReadBitsParams bits{kPort, 1};
  PortReadBitsResult bitsResult{};
  PortShiftOutParams shift{kPort, 1};
  PortReadWordParams word{kPort};
  PortReadWordResult wordResult{};
  EXPECT_EQ(DuzUruCommand(CmdPortWriteBytes, &bytes, nullptr), ResOk);
  EXPECT_EQ(DuzUruCommand(CmdPortWriteByte, &byte, nullptr), ResOk);
  EXPECT_EQ(DuzUruCommand(CmdPortReadBits, &bits, &bitsResult), ResOk);
  EXPECT_EQ(DuzUruCommand(CmdPortShiftOut, &shift, nullptr), ResOk);
  EXPECT_EQ(DuzUruCommand(CmdPortReadWord, &word, &wordResult), ResOk);
  for (const PortAccess& access : machine.log) {
    EXPECT_TRUE(access.port >= kPort && access.port <= kPort + 2);
  }
  EXPECT_EQ(driverState.camera.cameraControlShadow, 0);
  EXPECT_EQ(driverState.camera.linkUp, 0);
}

}  // namespace
}  // namespace corva
