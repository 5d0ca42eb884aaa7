/*
 * Pins down the camera port primitives access by access, from latch writes and status reads up to
 * nibble transfer, pausing and idling. A recorded machine logs each port access and answers reads
 * through its reader, so the expected lists fix the order as well as the values. The tests share
 * the control shadow in driverState, whose lowest bit is the handshake bit: the ready test
 * compares it with the line, and the nibble transfers toggle it.
 */
#include "camera_port.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver_state.h"
#include "parallel_port.h"
#include "recording_test.h"

namespace corva {
namespace {

using test::PortAccess;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 0x3BC;

class CameraPortTest : public test::RecordingTest {
 protected:
  CameraPortTest() { driverState.camera.cameraPort = kPort; }
  // Answers reads of every port with the same value, so a test that cares which port was read must
  // look at the log.
  void StatusReads(std::uint8_t value) {
    machine.reader = [value](std::uint16_t) { return value; };
  }
};

TEST_F(CameraPortTest, LatchWriteHoldsTheStrobeForTwoWritesAndShadowsTheControlGroup) {
  CameraLatchWrite(0x30, 4);
  // Bit 7 is the strobe: 0x34 is set up, held with the strobe as 0xB4 for two writes, and then
  // released.
  EXPECT_EQ(machine.Writes(kPort), (Bytes{0x34, 0xB4, 0xB4, 0x34}));
  EXPECT_EQ(driverState.camera.cameraControlShadow, 4);
  machine.log.clear();
  // Only the 0x30 group is shadowed; a write to another group must not disturb the handshake bit
  // kept there.
  CameraLatchWrite(0x20, 5);
  EXPECT_EQ(machine.Writes(kPort), (Bytes{0x25, 0xA5, 0xA5, 0x25}));
  EXPECT_EQ(driverState.camera.cameraControlShadow, 4);
  EXPECT_EQ(machine.log.size(), 4u);
}

TEST_F(CameraPortTest, StatusReadSelectsThenShiftsTheRegisterDown) {
  StatusReads(0xD0);
  // 0xD0 >> 3 = 0x1A.
  EXPECT_EQ(CameraStatusRead(0x10), 0x1A);
  EXPECT_EQ(machine.log, (std::vector<PortAccess>{{PortAccess::kOut, kPort, 0x10},
                                                  {PortAccess::kIn, kPort + 1, 0xD0}}));
}

TEST_F(CameraPortTest, ReadyWhenTheLineEqualsTheHandshakeBit) {
  StatusReads(0x78);  // line 0
  // 0x10 means ready and is not the level of the line, which is 0 here and equals the clear
  // handshake bit.
  EXPECT_EQ(CameraReady(), 0x10);
  EXPECT_EQ(machine.Writes(kPort), (Bytes{0x32, 0xB2, 0xB2, 0x32, 0x30}));
  EXPECT_EQ(driverState.camera.cameraControlShadow, 2);
  StatusReads(0xF8);  // line 1
  EXPECT_EQ(CameraReady(), 0);
  driverState.camera.cameraControlShadow = 1;
  EXPECT_EQ(CameraReady(), 0x10);
  StatusReads(0x78);
  EXPECT_EQ(CameraReady(), 0);
  EXPECT_EQ(driverState.camera.cameraControlShadow, 3);
}

TEST_F(CameraPortTest, ReceiveNibbleAcknowledgesByTogglingTheHandshakeBit) {
  StatusReads(0xD0);  // bits 7, 6, 4: nibble 1010 on bits 3 to 6
  driverState.camera.cameraControlShadow = 3;
  EXPECT_EQ(CameraReceiveNibble(1), 0xA);
  EXPECT_EQ(driverState.camera.cameraControlShadow, 2);
  EXPECT_EQ(machine.Writes(kPort), (Bytes{0x33, 0xB3, 0xB3, 0x33, 0x30, 0x32, 0xB2, 0xB2, 0x32}));
  machine.log.clear();
  // With argument 0 the nibble is read but not acknowledged, so the last latch write is absent and
  // the shadow stays at 3.
  driverState.camera.cameraControlShadow = 3;
  EXPECT_EQ(CameraReceiveNibble(0), 0xA);
  EXPECT_EQ(driverState.camera.cameraControlShadow, 3);
  EXPECT_EQ(machine.Writes(kPort), (Bytes{0x33, 0xB3, 0xB3, 0x33, 0x30}));
}

TEST_F(CameraPortTest, SendNibbleLatchesTheDataThenTogglesTheHandshakeBit) {
  driverState.camera.cameraControlShadow = 6;
  CameraSendNibble(0xA);
  EXPECT_EQ(machine.Writes(kPort), (Bytes{0x2A, 0xAA, 0xAA, 0x2A, 0x37, 0xB7, 0xB7, 0x37}));
  EXPECT_EQ(driverState.camera.cameraControlShadow, 7);
}

TEST_F(CameraPortTest, PauseReadsTheDataRegisterCountTimes) {
  CameraPortPause(0);
  CameraPortPause(-5);
  EXPECT_TRUE(machine.log.empty());
  CameraPortPause(3);
  EXPECT_EQ(machine.Reads(kPort), 3u);
  EXPECT_EQ(machine.log.size(), 3u);
}

TEST_F(CameraPortTest, IdleWritesControl0AndWaitsThreeTicks) {
  driverState.camera.cameraControlShadow = 7;
  machine.milliseconds = 54;  // the last millisecond of tick 0
  CameraPortIdle();
  EXPECT_EQ(machine.Writes(kPort), (Bytes{0x30, 0xB0, 0xB0, 0x30}));
  EXPECT_EQ(driverState.camera.cameraControlShadow, 0);
  // The wait ends with the first reading of tick 3: 111 ms on from there.
  EXPECT_EQ(machine.milliseconds, 55u * 3 + 1);
}

TEST_F(CameraPortTest, ClearControlRegisterWritesZeroToTheGivenPort) {
  ClearControlRegister(0x278);
  EXPECT_EQ(machine.log, (std::vector<PortAccess>{{PortAccess::kOut, 0x27A, 0}}));
}

}  // namespace
}  // namespace corva
