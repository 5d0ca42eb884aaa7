/*
 * Runs the cooling, relay, pulse and output commands through DuzUruCommand against a scripted
 * camera and checks the nibbles sent, the caller's records and the driver's stored state. Setting
 * the cooling takes two exchanges, because the status reply decides which drive goes out with the
 * new setpoint. Relays and pulses rewrite the caller's record with corrected values, so a second
 * call with the same record starts from those. Outputs reach driverState only after the camera has
 * acknowledged them. Failures are scripted either for the next exchange alone, with camera.Then,
 * or for the acknowledgement in general, with answers.ack.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "camera_fixture.h"
#include "camera_link.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "scripted_camera.h"
#include "timebase.h"

namespace corva {
namespace {

using test::Ack;
using test::Nak;
using test::Nibbles;
using Bytes = std::vector<std::uint8_t>;

// Length of a timer tick in milliseconds. The shutter wait of 54 ticks therefore comes to about
// 2970 ms.
constexpr std::uint32_t kTick = 55;

class CoolingOutputsTest : public test::CameraCommandTest {
 protected:
  void SetUp() override { Link(KindCorvaA); }
  // The reported cooling status: setpoint and readings in their 12-bit units.
  void Reports(std::uint8_t regulating, std::uint16_t setpoint, std::uint16_t readingA,
               std::uint16_t readingB, std::uint8_t power) {
    // Only the upper 8 of the 12 bits travel, so the low four bits of a value given here are lost:
    // 0x805 would be reported as 0x80.
    answers.cooling = {regulating, static_cast<std::uint8_t>(setpoint >> 4),
                       static_cast<std::uint8_t>(readingA >> 4),
                       static_cast<std::uint8_t>(readingB >> 4), power};
  }
};

// The drive expected in power is either reportedPower, when the setpoint is unchanged, or a preset
// worked out from setpoint and readingB.
struct CoolingCase {
  const char* name;
  std::uint16_t setpoint;          // asked for
  std::uint16_t reportedSetpoint;  // the camera's
  std::uint16_t readingB;
  std::uint8_t reportedPower;
  std::uint8_t power;  // sent
};

class SetCoolingTest : public CoolingOutputsTest,
                       public ::testing::WithParamInterface<CoolingCase> {};

TEST_P(SetCoolingTest, KeepsThePresentDriveOrPresetsItFromTheReading) {
  const CoolingCase& c = GetParam();
  // Reading A stays at 0x900 in all cases, so a preset worked out from A instead of B would miss
  // the expected values.
  Reports(1, c.reportedSetpoint, 0x900, c.readingB, c.reportedPower);
  CoolingParams params{1, c.setpoint};
  ASSERT_EQ(DuzUruCommand(CmdSetCooling, &params, nullptr), ResOk);
  // The status query has to come first, and this assertion also guards the access to the second
  // packet below.
  ASSERT_EQ(camera.packets.size(), 2u);
  EXPECT_EQ(camera.packets[0], (Nibbles{0xA, 0x5, 0x3, 0x0}));
  // The packet carries the setpoint limited to 12 bits and cut to its upper 8, so 0xFFFF goes out
  // as 0xFF.
  const unsigned setpoint = (c.setpoint > 0xFFF ? 0xFFF : c.setpoint) >> 4;
  EXPECT_EQ(
      camera.packets[1],
      (Nibbles{0xA, 0x5, 0x2, 0x3, 0x0, 0x1, static_cast<std::uint8_t>(setpoint >> 4),
               static_cast<std::uint8_t>(setpoint & 0xF), static_cast<std::uint8_t>(c.power >> 4),
               static_cast<std::uint8_t>(c.power & 0xF)}));
}

// The expected presets follow ((setpoint - readingB) x 3 + 3312) x 2 / 32, rounded and limited to
// 0..255. For 0x864 against 0x800 that is 300 + 3312 = 3612, doubled 7224, divided 225.75, so 226.
// For 0x300 against 0x750 it is -3312 + 3312 = 0. In the first case 0x805 and 0x800 share their
// upper 8 bits, so the setpoint counts as unchanged and the drive of 90 stays.
INSTANTIATE_TEST_SUITE_P(
    Presets, SetCoolingTest,
    ::testing::Values(CoolingCase{"SameSetpointKeepsTheDrive", 0x805, 0x800, 0x400, 90, 90},
                      CoolingCase{"AtTheReading", 0x800, 0x700, 0x800, 0, 207},
                      CoolingCase{"BelowTheReading", 0x800, 0x700, 0xA00, 0, 111},
                      CoolingCase{"AHundredAboveTheReading", 0x864, 0x700, 0x800, 0, 226},
                      CoolingCase{"PresetOf255", 0x800, 0x600, 0x700, 0, 255},
                      CoolingCase{"PresetAbove255IsLimited", 0x800, 0x700, 0x600, 0, 255},
                      CoolingCase{"ZeroWhereTheOffsetIsZero", 0x300, 0x800, 0x750, 99, 0},
                      CoolingCase{"ZeroOnceTheOffsetTurnsNegative", 0x300, 0x800, 0x760, 99, 0},
                      CoolingCase{"SetpointZeroAtAThirdOf3312", 0, 0x800, 0x450, 99, 0},
                      CoolingCase{"SetpointZeroBelowAThirdOf3312", 0, 0x800, 0x460, 99, 0},
                      CoolingCase{"FarBelowStaysOff", 0, 0x800, 0xFF0, 99, 0},
                      // (0xFFFF * 3 + 3312) * 2 kept to 16 bits is 6618.
                      CoolingCase{"PresetKeptTo16Bits", 0xFFFF, 0x800, 0x000, 0, 207}),
    [](const ::testing::TestParamInfo<CoolingCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(CoolingOutputsTest, CoolingModesGoOutAsTheyAre) {
  Reports(1, 0x800, 0x900, 0x900, 40);
  CoolingParams off{0, 0x80F};
  ASSERT_EQ(DuzUruCommand(CmdSetCooling, &off, nullptr), ResOk);
  // 0x80F and the reported 0x800 agree in their upper 8 bits, so the present drive of 40 goes back
  // out as 0x2, 0x8, even with the mode at 0.
  EXPECT_EQ(camera.packets[1], (Nibbles{0xA, 0x5, 0x2, 0x3, 0x0, 0x0, 0x8, 0x0, 0x2, 0x8}));
  camera.ClearRecord();
  CoolingParams fixed{2, 0x80};
  ASSERT_EQ(DuzUruCommand(CmdSetCooling, &fixed, nullptr), ResOk);
  EXPECT_EQ(camera.packets[1][5], 0x2);
}

TEST_F(CoolingOutputsTest, CoolingModeAbove2IsRefusedWithNothingSent) {
  CoolingParams params{3, 0x800};
  EXPECT_EQ(DuzUruCommand(CmdSetCooling, &params, nullptr), ResBadParameter);
  EXPECT_TRUE(camera.packets.empty());
}

TEST_F(CoolingOutputsTest, FailedStatusExchangeSendsNoSetting) {
  camera.Then(Nak());
  CoolingParams params{1, 0x800};
  EXPECT_EQ(DuzUruCommand(CmdSetCooling, &params, nullptr), ResNak);
  // Without a status there is no drive to keep and no reading to preset from, so the setting must
  // not go out.
  EXPECT_EQ(camera.packets.size(), 1u);
  EXPECT_EQ(driverState.camera.cameraControlShadow, 0);
}

TEST_F(CoolingOutputsTest, RefusedSettingGivesItsCode) {
  // Only the acknowledgement changes. The status query still gets its reply, so the refusal meets
  // the second packet.
  answers.ack = test::Can();
  CoolingParams params{1, 0x800};
  EXPECT_EQ(DuzUruCommand(CmdSetCooling, &params, nullptr), ResCan);
  EXPECT_EQ(camera.packets.size(), 2u);
}

TEST_F(CoolingOutputsTest, CoolingStatusDecodesTheReply) {
  answers.cooling = {0x01, 0x80, 0x90, 0xA0, 0x7F};
  CoolingStatus status;
  // The fill makes a field that the driver forgot to write stand out from a decoded one.
  std::memset(&status, 0xCC, sizeof status);
  ASSERT_EQ(DuzUruCommand(CmdCoolingStatus, nullptr, &status), ResOk);
  EXPECT_EQ(status.regulating, 1);
  EXPECT_EQ(status.setpoint, 0x800);
  EXPECT_EQ(status.power, 127);
  EXPECT_EQ(status.readingA, 0x900);
  EXPECT_EQ(status.readingB, 0xA00);
}

TEST_F(CoolingOutputsTest, CoolingStatusWithoutAnAnswerIsAllZero) {
  for (const bool taken : {true, false}) {
    test::Exchange silent;
    // With -1 the camera takes the packet and stays silent, which is a receive timeout. With 0 it
    // takes no nibble at all, so sending already times out.
    silent.takeNibbles = taken ? -1 : 0;
    camera.Then(silent);
    std::uint8_t status[12];
    std::memset(status, 0xCC, sizeof status);
    EXPECT_EQ(DuzUruCommand(CmdCoolingStatus, nullptr, status),
              taken ? ResRxTimeout : ResTxTimeout);
    // Ten bytes are zeroed even on failure, and the 0xCC after them shows that no more were
    // touched. All zeros can thus mean that no answer came, and only the return value tells.
    EXPECT_EQ(Bytes(status, status + 10), Bytes(10, 0));
    EXPECT_EQ(status[10], 0xCC);
  }
}

TEST_F(CoolingOutputsTest, RelaysAreScaledInTheCallersRecordAndBeepAfterTheAck) {
  RelayParams relays{{300, 0, 0, 0}};
  ASSERT_EQ(DuzUruCommand(CmdActivateRelays, &relays, nullptr), ResOk);
  EXPECT_EQ(camera.packets[0], (Nibbles{0xA, 0x5, 0x4, 0x5, 0x1, 0x2, 0, 0, 0, 0, 0, 0, 0x0, 0x1}));
  // 300 does not fit in a byte, so the times are divided by 16. 18 goes out as 0x1, 0x2, the last
  // nibble is 1 to mark the scaling, and the record keeps the 18.
  EXPECT_EQ(relays.relayTimes[0], 18);
  EXPECT_EQ(camera.Beeps(), 1);

  RelayParams idle{{0, 0, 0, 0}};
  ASSERT_EQ(DuzUruCommand(CmdActivateRelays, &idle, nullptr), ResOk);
  EXPECT_EQ(camera.packets[1], (Nibbles{0xA, 0x5, 0x4, 0x5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The count stays at 1 because relay times that are all zero cause no beep, and below neither
  // does a packet the camera refuses.
  EXPECT_EQ(camera.Beeps(), 1);

  camera.Then(Nak());
  RelayParams refused{{1, 2, 3, 4}};
  EXPECT_EQ(DuzUruCommand(CmdActivateRelays, &refused, nullptr), ResNak);
  EXPECT_EQ(camera.Beeps(), 1);
}

// The relays and pulses commands build their packet from the caller's record
// and leave in it what the camera was sent.
struct PreparedPacketCase {
  const char* name;
  PacketType type;
  std::int32_t kind;
  Bytes record;
  Nibbles packet;
  Bytes recordAfter;  // empty: as before
};

Nibbles N(const std::string& digits) { return test::HexNibbles(digits); }
// One time above 255 scales all four, so 300 and 20 become 18 and 1. If a scaled time is still too
// large, as 65535 / 16 = 4095 is, the packet carries 0xFF while the record keeps 4095.
Bytes Relays(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  return test::RecordBytes(RelayParams{{a, b, c, d}});
}
// A width above 9 is sent less 9, and 1 to 9 as 1, judging by the cases 9, 10 and 11, which give
// 1, 1 and 2. The period goes out less the uncorrected width and 29, but not below 0: 200 - 100 -
// 29 = 71, or 0x47. In both cases with width 0 it is 7. The record's period stays as it was.
Bytes Pulses(std::uint16_t count, std::uint16_t width, std::uint16_t period) {
  return test::RecordBytes(PulseParams{count, width, period});
}

class PreparedPacketTest : public CoolingOutputsTest,
                           public ::testing::WithParamInterface<PreparedPacketCase> {};

TEST_P(PreparedPacketTest, SendsTheNibblesAndCorrectsTheCallersRecord) {
  const PreparedPacketCase& c = GetParam();
  // The fixture links this kind of camera, so a case written for another kind would be checked
  // against the wrong one.
  ASSERT_EQ(c.kind, KindCorvaA);
  Bytes record = c.record;
  const std::int16_t command = c.type == PktRelays ? CmdActivateRelays : CmdPulses;
  ASSERT_EQ(DuzUruCommand(command, record.data(), nullptr), ResOk);
  ASSERT_EQ(camera.packets.size(), 1u);
  EXPECT_EQ(camera.packets[0], c.packet);
  // The whole record is compared byte for byte, so a correction to a field that should stay alone
  // fails too.
  EXPECT_EQ(record, c.recordAfter.empty() ? c.record : c.recordAfter);
}

// clang-format off
const PreparedPacketCase kPreparedPacketCases[] = {
    {"RelaysScaled", PktRelays, 4, Relays(300, 20, 0, 0), N("A545 1201 0000 01"),
     Relays(18, 1, 0, 0)},
    {"Pulses", PktPulses, 4, Pulses(10, 100, 200), N("A555 0A00 5B00 47"), Pulses(10, 91, 200)},
    {"PulsesWithoutWidth", PktPulses, 4, Pulses(3, 0, 12), N("A555 0300 0000 07"), {}},
    {"RelaysUpTo255Unscaled", PktRelays, 4, Relays(255, 1, 2, 3), N("A545 FF01 0203 00"), {}},
    {"Relay256Scaled", PktRelays, 4, Relays(256, 0, 0, 0), N("A545 1000 0000 01"),
     Relays(16, 0, 0, 0)},
    {"RelayScaledStillLimited", PktRelays, 4, Relays(65535, 0, 0, 0), N("A545 FF00 0000 01"),
     Relays(4095, 0, 0, 0)},
    {"PulseWidth9", PktPulses, 4, Pulses(1, 9, 0), N("A555 0100 0100 00"), Pulses(1, 1, 0)},
    {"PulseWidth10", PktPulses, 4, Pulses(1, 10, 0), N("A555 0100 0100 00"), Pulses(1, 1, 0)},
    {"PulseWidth11", PktPulses, 4, Pulses(1, 11, 0), N("A555 0100 0200 00"), Pulses(1, 2, 0)},
    {"PulseCountLimitedPeriodTo7", PktPulses, 4, Pulses(300, 0, 100), N("A555 FF00 0000 07"), {}},
    {"PulsePeriodBelowWidth", PktPulses, 4, Pulses(1, 50, 78), N("A555 0100 2900 00"),
     Pulses(1, 41, 78)},
    {"PulsePeriodJustWidth", PktPulses, 4, Pulses(1, 50, 79), N("A555 0100 2900 00"),
     Pulses(1, 41, 79)},
    {"PulsePeriodAboveWidth", PktPulses, 4, Pulses(1, 50, 80), N("A555 0100 2900 01"),
     Pulses(1, 41, 80)},
    {"PulseWidthLarge", PktPulses, 4, Pulses(1, 65535, 65535), N("A555 01FF F600 00"),
     Pulses(1, 65526, 65535)},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Packets, PreparedPacketTest, ::testing::ValuesIn(kPreparedPacketCases),
                         [](const ::testing::TestParamInfo<PreparedPacketCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(CoolingOutputsTest, PulsesCorrectTheCallersWidth) {
  PulseParams pulses{10, 100, 200};
  ASSERT_EQ(DuzUruCommand(CmdPulses, &pulses, nullptr), ResOk);
  EXPECT_EQ(pulses.pulseWidth, 91);
  EXPECT_EQ(camera.packets[0],
            (Nibbles{0xA, 0x5, 0x5, 0x5, 0x0, 0xA, 0x0, 0x0, 0x5, 0xB, 0x0, 0x0, 0x4, 0x7}));
  camera.Then(Nak());
  EXPECT_EQ(DuzUruCommand(CmdPulses, &pulses, nullptr), ResNak);
}

TEST_F(CoolingOutputsTest, OutputsAreKeptOnceTheCameraHasThem) {
  OutputsParams outputs{0, 2, 1};
  ASSERT_EQ(DuzUruCommand(CmdControlOutputs, &outputs, nullptr), ResOk);
  EXPECT_EQ(camera.packets[0], (Nibbles{0xA, 0x5, 0x8, 0x1, 0x0, 0x6}));
  EXPECT_EQ(driverState.exposure.outputs.fan, 0);
  EXPECT_EQ(driverState.exposure.outputs.shutter, 2);
  EXPECT_EQ(driverState.exposure.outputs.led, 1);
  // No settling wait for a shutter word other than 3.
  EXPECT_LT(machine.milliseconds - camera.replyEndedAt(), kTick);
}

TEST_F(CoolingOutputsTest, ShutterWord3WaitsFiftyFourTicksAfterTheAck) {
  OutputsParams outputs{1, 3, 1};
  ASSERT_EQ(DuzUruCommand(CmdControlOutputs, &outputs, nullptr), ResOk);
  // The wait counts tick changes, and 54 of them can pass in little more than 53 full ticks. The
  // lower bound is therefore taken from tick numbers and only the upper one from milliseconds.
  EXPECT_GE(machine.milliseconds / kTick - camera.replyEndedAt() / kTick, 54u);
  EXPECT_LT(machine.milliseconds - camera.replyEndedAt(), 55 * kTick);
  EXPECT_EQ(driverState.exposure.outputs.shutter, 3);
}

TEST_F(CoolingOutputsTest, RefusedOutputsKeepTheOldOnesAndDoNotWait) {
  camera.Then(Nak());
  OutputsParams outputs{0, 3, 0};
  const std::uint32_t before = machine.milliseconds;
  EXPECT_EQ(DuzUruCommand(CmdControlOutputs, &outputs, nullptr), ResNak);
  // 1, 0 and 1 are the values in force before the call. Shutter word 3 brings no wait here, since
  // the wait follows only an acknowledged packet.
  EXPECT_EQ(driverState.exposure.outputs.fan, 1);
  EXPECT_EQ(driverState.exposure.outputs.shutter, 0);
  EXPECT_EQ(driverState.exposure.outputs.led, 1);
  EXPECT_LT(machine.milliseconds - before, kTick);
}

TEST_F(CoolingOutputsTest, LumioOutputsAreStoredWhileTheCameraGetsNothing) {
  Link(KindLumio);
  OutputsParams outputs{1, 2, 3};
  ASSERT_EQ(DuzUruCommand(CmdControlOutputs, &outputs, nullptr), ResOk);
  // The packet is still sent, but with both data nibbles zero, although all three words asked for
  // are nonzero and are stored as given.
  EXPECT_EQ(camera.packets[0], (Nibbles{0xA, 0x5, 0x8, 0x1, 0x0, 0x0}));
  EXPECT_EQ(driverState.exposure.outputs.fan, 1);
  EXPECT_EQ(driverState.exposure.outputs.shutter, 2);
  EXPECT_EQ(driverState.exposure.outputs.led, 3);
}

TEST_F(CoolingOutputsTest, CorvaPOutputsCarryOnlyTheFan) {
  Link(KindCorvaP);
  OutputsParams outputs{2, 3, 3};
  ASSERT_EQ(DuzUruCommand(CmdControlOutputs, &outputs, nullptr), ResOk);
  // The fan word 2 goes out as 1, and the shutter and LED words leave no trace in the last nibble.
  EXPECT_EQ(camera.packets[0], (Nibbles{0xA, 0x5, 0x8, 0x1, 0x1, 0x0}));
}

}  // namespace
}  // namespace corva
