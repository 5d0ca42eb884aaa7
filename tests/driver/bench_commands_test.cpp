// The link, information, cooling, relay, pulse, output and accessory
// commands end to end: DuzUruCommand against the simulated camera head, on
// every camera kind, with the faults the head can be told to make.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corva/sim/bench.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "recording_machine.h"

namespace corva {
namespace {

using sim::Bench;
using sim::CameraHead;
using sim::LinkFault;
using test::UsingMachine;
using Bytes = std::vector<std::uint8_t>;

// Link() passes 2 and 0 instead of an address, so a cameraPort equal to this value shows that the
// driver worked the port out itself.
constexpr std::uint16_t kPort = 0x378;
// Packet type numbers as the head records them. OnType uses them to aim a fault at one exchange
// while exchanges of other types pass untouched.
constexpr std::uint8_t kPktSetCooling = 2;
constexpr std::uint8_t kPktCoolingStatus = 3;
constexpr std::uint8_t kPktEepromByte = 7;
constexpr std::uint8_t kPktStatus = 9;

// The dual kinds carry a second CCD and an EEPROM. Most expectations that differ between kinds
// branch on this.
bool IsDual(int kind) { return kind == KindCorvaA || kind == KindCorvaB; }

// Supplies the suffix of each generated test name. googletest wants suffixes that are unique and
// free of punctuation, so a kind added to the instantiations needs its own case, or it would share
// the default's name with KindCorvaP.
std::string KindName(const ::testing::TestParamInfo<int>& info) {
  switch (info.param) {
    case KindCorvaA:
      return "CorvaA";
    case KindCorvaB:
      return "CorvaB";
    case KindLumio:
      return "Lumio";
    default:
      return "CorvaP";
  }
}

// Puts one simulated head of the parameter's kind on a bench of its own. The bench must be
// declared before the reference and the machine switch, because members are initialised in
// declaration order and both are built from it; on destruction the switch goes first.
class BenchCommandsTest : public ::testing::TestWithParam<int> {
 protected:
  BenchCommandsTest() : head_(bench_.AddCamera(kPort, GetParam())), use_(bench_) {}

  // Returns the code instead of asserting on it, so that tests of failing links can use it too.
  // The result starts as 0xEEEE, which is no camera kind, so a link that left it unwritten would
  // show in linkedKind_.
  std::int16_t Link() {
    LinkParams params{2, 0};
    LinkResult result{0xEEEE};
    const std::int16_t code = DuzUruCommand(CmdLink, &params, &result);
    linkedKind_ = result.cameraKind;
    return code;
  }
  // Drops the packets of the link itself, so that packet counts and indexes in a test start at the
  // first command after it.
  void Linked() {
    ASSERT_EQ(Link(), ResOk);
    head_.ClearPackets();
  }
  std::uint64_t Now() const { return bench_.Nanoseconds(); }

  Bench bench_;
  CameraHead& head_;
  UsingMachine use_;
  std::uint16_t linkedKind_ = 0;
};

// The heads with an EEPROM.
class BenchDualTest : public BenchCommandsTest {};

// ---- Link -----------------------------------------------------------------------------

TEST_P(BenchCommandsTest, LinkIdentifiesTheHeadAndTakesItsGeometry) {
  const int kind = GetParam();
  ASSERT_EQ(Link(), ResOk);
  EXPECT_EQ(linkedKind_, kind);
  EXPECT_EQ(driverState.camera.linkUp, 1);
  EXPECT_EQ(driverState.camera.cameraPort, kPort);
  EXPECT_EQ(driverState.camera.cameraKind, kind);
  // maxCcd is the highest CCD index, not a count, which is why the loop below runs up to and
  // including it.
  EXPECT_EQ(driverState.camera.maxCcd, IsDual(kind) ? 1 : 0);
  // A dual head costs one version exchange and 32 EEPROM reads of one byte each, 33 in all; a
  // single-CCD head needs the version alone.
  EXPECT_EQ(head_.Packets().size(), IsDual(kind) ? 33u : 1u);
  EXPECT_EQ(head_.ControlRegister(), 0);
  for (int ccd = 0; ccd <= driverState.camera.maxCcd; ++ccd) {
    const sim::CcdLayout layout = head_.Layout(ccd);
    const CcdGeometry& geometry = driverState.camera.ccdGeometry[ccd];
    EXPECT_EQ(geometry.width, layout.width);
    EXPECT_EQ(geometry.height, layout.height);
    EXPECT_EQ(geometry.topLines, layout.topLines);
    EXPECT_EQ(geometry.leadingPixels, layout.leadingPixels);
  }
  if (IsDual(kind)) {
    EXPECT_EQ(std::memcmp(driverState.camera.eeprom, head_.Eeprom().data(), 32), 0);
    // Gains are stored low byte first: bytes 12 and 13 for CCD 0, bytes 8 and 9 for CCD 1.
    EXPECT_EQ(driverState.camera.ccdGeometry[0].gain,
              head_.Eeprom()[12] + head_.Eeprom()[13] * 256);
    EXPECT_EQ(driverState.camera.ccdGeometry[1].gain, head_.Eeprom()[8] + head_.Eeprom()[9] * 256);
  }
}

TEST_P(BenchCommandsTest, AbsentHeadIsNoCamera) {
  head_.SetPresent(false);
  EXPECT_EQ(Link(), ResNoCamera);
  EXPECT_EQ(driverState.camera.linkUp, 0);
  head_.SetPresent(true);
  EXPECT_EQ(Link(), ResOk);
}

TEST_P(BenchCommandsTest, UnknownVersionKindIsUnsupported) {
  head_.SetVersionKindCode(2);
  EXPECT_EQ(Link(), ResUnsupportedCamera);
  EXPECT_EQ(driverState.camera.linkUp, 0);
  // With no link up, a later command is answered with ResNoCamera, whatever the reason the link
  // failed for.
  CoolingStatus status{};
  EXPECT_EQ(DuzUruCommand(CmdCoolingStatus, nullptr, &status), ResNoCamera);
}

// The faults name no packet type, so each strikes the next exchange, and a link begins with the
// version. The clean link at the end shows that a fault is used up by the exchange it spoils.
TEST_P(BenchCommandsTest, LinkFailsOnAnyFaultOfTheVersionExchange) {
  for (const LinkFault& fault :
       {LinkFault::Stall(), LinkFault::NoReply(), LinkFault::Nak(), LinkFault::WrongLength(3)}) {
    head_.InjectFault(fault);
    EXPECT_EQ(Link(), ResNoCamera);
    EXPECT_EQ(driverState.camera.linkUp, 0);
    // A failed exchange leaves the control group at 0, the state the next link starts from.
    EXPECT_EQ(driverState.camera.cameraControlShadow, 0);
  }
  EXPECT_EQ(Link(), ResOk);
}

TEST_P(BenchDualTest, EepromTransferFaultIsNoCamera) {
  // Ten EEPROM reads pass and the eleventh goes unanswered, so the link breaks off in the middle
  // of the transfer.
  head_.InjectFault(LinkFault::NoReply().OnType(kPktEepromByte).After(10));
  EXPECT_EQ(Link(), ResNoCamera);
  EXPECT_EQ(driverState.camera.linkUp, 0);
  // maxCcd is 1 even though the link failed, so only linkUp tells whether a head is connected.
  EXPECT_EQ(driverState.camera.maxCcd, 1);
  EXPECT_EQ(head_.Packets().size(), 12u);  // the version and eleven EEPROM reads
}

TEST_P(BenchDualTest, DamagedEepromLinksAsCorvaA) {
  // One bit is flipped and the checksum left alone, so the contents no longer match it. The driver
  // then uses its built-in defaults, and a Corva-B head also comes out as Corva-A, with the
  // default gains checked below.
  head_.SetEepromByte(20, static_cast<std::uint8_t>(head_.Eeprom()[20] ^ 0x40));
  ASSERT_EQ(Link(), ResOk);
  EXPECT_EQ(linkedKind_, KindCorvaA);
  EXPECT_EQ(driverState.camera.ccdGeometry[0].width, 765);
  EXPECT_EQ(driverState.camera.ccdGeometry[0].gain, 0x0230);
  EXPECT_EQ(driverState.camera.ccdGeometry[1].gain, 0x0130);
}

TEST_P(BenchDualTest, EepromKindOtherThanTheFourLinksWithTheFallbackGeometry) {
  // Byte 3 holds the kind. The checksum is renewed after the change, otherwise the contents would
  // count as damaged and the link would report Corva-A instead of 7.
  head_.SetEepromByte(3, 7);
  head_.FixEepromChecksum();
  ASSERT_EQ(Link(), ResOk);
  EXPECT_EQ(linkedKind_, 7);
  EXPECT_EQ(driverState.camera.ccdGeometry[0].width, 100);
  EXPECT_EQ(driverState.camera.ccdGeometry[1].width, 192);
}

// ---- CCD information --------------------------------------------------------------------

TEST_P(BenchCommandsTest, CcdInformationDescribesTheHead) {
  const int kind = GetParam();
  Linked();
  // Set after the link, so the version in the answer can only come from an exchange made for this
  // request.
  head_.SetFirmwareVersion(0x2A7);
  CcdInfoParams request{0};
  CcdInfo info{};
  ASSERT_EQ(DuzUruCommand(CmdCcdInfo, &request, &info), ResOk);
  EXPECT_EQ(info.firmwareVersion, 0x2A7);
  EXPECT_EQ(info.cameraKind, kind);
  // The mode count depends on the kind: nine on the dual heads, two on Lumio and three on Corva-P.
  EXPECT_EQ(info.modeCount, IsDual(kind) ? 9 : kind == KindLumio ? 2 : 3);
  EXPECT_EQ(info.modes[0].width, head_.Layout(0).width);
  EXPECT_EQ(info.modes[0].height, head_.Layout(0).height);
  EXPECT_EQ(info.modes[1].width, head_.Layout(0).width / 2);
  EXPECT_EQ(info.modes[0].gain, static_cast<std::uint16_t>(driverState.camera.ccdGeometry[0].gain));
  // Indexed by kind minus 4, since the kinds are 4, 5, 6 and 8. The empty entry stands for 7,
  // which this suite does not run.
  const char* names[] = {"Nerith Corva-A Dual CCD Camera", "Nerith Corva-B Dual CCD Camera",
                         "Nerith/Dovrel Lumio Camera", "", "Nerith Prototype Corva-P Camera"};
  EXPECT_STREQ(info.name, names[kind - 4]);

  CcdInfoParams tracking{1};
  if (IsDual(kind)) {
    ASSERT_EQ(DuzUruCommand(CmdCcdInfo, &tracking, &info), ResOk);
    EXPECT_EQ(info.modeCount, 2);
    EXPECT_EQ(info.modes[0].width, head_.Layout(1).width);
    // The braces copy the field into a temporary. EXPECT_EQ takes its arguments by reference, and
    // a reference straight to a record field needs that field to be aligned.
    EXPECT_EQ(std::uint32_t{info.modes[0].pixelWidth}, 0x1375u);
    EXPECT_EQ(std::uint32_t{info.modes[1].pixelHeight}, 0x3200u);
  } else {
    // Request 1 asks for the second CCD, which a single-CCD head does not have.
    EXPECT_EQ(DuzUruCommand(CmdCcdInfo, &tracking, &info), ResBadParameter);
  }
}

TEST_P(BenchCommandsTest, EepromExtrasOnTheDualHeadsStatusCodesOnTheSingle) {
  const int kind = GetParam();
  Linked();
  // Requests 2 and 3 divide the kinds: the EEPROM extras need an EEPROM, the status codes a
  // single-CCD head. Each side refuses the other's request.
  CcdInfoParams extras{2};
  CcdInfoParams codes{3};
  // Raw bytes, because the two requests answer with records of different shape.
  std::uint8_t result[32];
  std::memset(result, 0xCC, sizeof result);
  if (IsDual(kind)) {
    ASSERT_EQ(DuzUruCommand(CmdCcdInfo, &extras, result), ResOk);
    // The EEPROM is read again in full, 32 packets, rather than taken from the copy made at link
    // time, and no version exchange goes with it.
    EXPECT_EQ(head_.Packets().size(), 32u);
    const std::array<std::uint8_t, 32>& e = head_.Eeprom();
    EepromInfo info;
    std::memcpy(&info, result, sizeof info);
    EXPECT_EQ(info.eepromByte5, e[5]);
    EXPECT_EQ(info.eepromByte4, e[4]);
    // Four words, low byte first, starting at byte 14; the last, i = 3, comes from bytes 20 and
    // 21.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(info.eepromWords[i], e[14 + 2 * i] + e[15 + 2 * i] * 256);
    }
    // Compares bytes 22 to 30. The range would keep a zero byte while the C string stops at one,
    // so this holds only for a text of exactly nine characters.
    EXPECT_EQ(std::string(info.serialText), std::string(e.begin() + 22, e.begin() + 31));
    EXPECT_EQ(DuzUruCommand(CmdCcdInfo, &codes, result), ResBadParameter);

    // A read that fails half way reports the placeholders.
    head_.InjectFault(LinkFault::Can().OnType(kPktEepromByte).After(3));
    ASSERT_EQ(DuzUruCommand(CmdCcdInfo, &extras, result), ResCan);
    std::memcpy(&info, result, sizeof info);
    // 1 marks an EEPROM that could not be read. One that was read but failed its checksum gives 0
    // here instead.
    EXPECT_EQ(info.eepromByte4, 1);
    EXPECT_STREQ(info.serialText, "-");
  } else {
    // The bits are changed between two requests, so the second answer proves that the status is
    // fetched anew and not remembered.
    head_.SetModeBits(3);
    ASSERT_EQ(DuzUruCommand(CmdCcdInfo, &codes, result), ResOk);
    EXPECT_EQ(result[0] + result[1] * 256, kind == KindLumio ? 2 : 1);
    EXPECT_EQ(result[2] + result[3] * 256, 3);
    head_.SetModeBits(2);
    ASSERT_EQ(DuzUruCommand(CmdCcdInfo, &codes, result), ResOk);
    EXPECT_EQ(result[2] + result[3] * 256, 2);
    EXPECT_EQ(DuzUruCommand(CmdCcdInfo, &extras, result), ResBadParameter);
  }
}

TEST_P(BenchCommandsTest, CcdInformationFailsWithTheExchange) {
  Linked();
  // More than six ticks of delay must time out, and just under five must pass, so the limit the
  // driver applies lies between the two.
  head_.InjectFault(LinkFault::LateReply(sim::Ticks(6) + sim::Milliseconds(5), 2));
  CcdInfoParams request{0};
  std::uint8_t info[sizeof(CcdInfo)];
  std::memset(info, 0xCC, sizeof info);
  EXPECT_EQ(DuzUruCommand(CmdCcdInfo, &request, info), ResRxTimeout);
  // After a failed exchange the whole record is zero: none of the 0xCC filling survives, and no
  // mode table is left that a caller could take for a real one.
  EXPECT_EQ(Bytes(info, info + sizeof info), Bytes(sizeof info, 0));
  // Five ticks apart is still in time.
  head_.InjectFault(LinkFault::LateReply(sim::Ticks(5) - sim::Milliseconds(1)));
  EXPECT_EQ(DuzUruCommand(CmdCcdInfo, &request, info), ResOk);
}

// ---- Cooling ------------------------------------------------------------------------------

TEST_P(BenchCommandsTest, SetCoolingRegulatesAndTheStatusReportsIt) {
  Linked();
  head_.SetAmbient(0x600);
  // The packet has one byte for the setpoint, so the low four bits are lost: 0x805 goes out as
  // 0x80, and the head regulates to 0x800.
  CoolingParams params{1, 0x805};
  ASSERT_EQ(DuzUruCommand(CmdSetCooling, &params, nullptr), ResOk);
  // The status comes first because the preset in the second packet is worked out from the reading
  // it returns.
  ASSERT_EQ(head_.Packets().size(), 2u);
  EXPECT_EQ(head_.Packets()[0].type, kPktCoolingStatus);
  // A new setpoint 0x205 counts above the reading 0x600: preset 255.
  EXPECT_EQ(head_.Packets()[1].data, (Bytes{1, 0x80, 255}));
  const sim::CoolingState cooling = head_.Cooling();
  EXPECT_EQ(cooling.mode, 1);
  EXPECT_EQ(cooling.setpoint, 0x800);

  CoolingStatus status{};
  ASSERT_EQ(DuzUruCommand(CmdCoolingStatus, nullptr, &status), ResOk);
  EXPECT_EQ(status.regulating, 1);
  EXPECT_EQ(status.setpoint, 0x800);
  // This refers into the head's packet log, so it must not be used after the ClearPackets further
  // down.
  const Bytes& reply = head_.Packets().back().reply;  // A 5 3 5, then the five bytes
  // Four header nibbles come first, so the fourth byte is nibbles 10 and 11 and the fifth is 12
  // and 13. The factor 16 restores the scale of a reading sent without its low four bits.
  EXPECT_EQ(status.readingB, (reply[10] * 16 + reply[11]) * 16);
  EXPECT_EQ(status.power, reply[12] * 16 + reply[13]);

  // The same setpoint again keeps the camera's present drive.
  head_.ClearPackets();
  ASSERT_EQ(DuzUruCommand(CmdSetCooling, &params, nullptr), ResOk);
  const Bytes& reported = head_.Packets()[0].reply;
  // The drive reported by the status exchange goes back unchanged as the preset, so repeating a
  // command does not jolt a cooler that has already settled.
  EXPECT_EQ(head_.Packets()[1].data[2], reported[12] * 16 + reported[13]);
}

// Fixed power carries the caller's drive in byte 1. Byte 2 still holds the
// driver's preset, 0 here (a level is far below any reading), so a cooler
// driven from byte 2 would stay off whatever was asked.
TEST_P(BenchCommandsTest, FixedPowerDrivesTheCoolerAtTheCallersLevel) {
  Linked();
  head_.SetAmbient(0x600);
  CoolingParams regulate{1, 0x800};
  // Regulation comes first so that the head holds a setpoint, 0x800, which the fixed-power
  // requests below must leave alone.
  ASSERT_EQ(DuzUruCommand(CmdSetCooling, &regulate, nullptr), ResOk);
  struct Level {
    std::uint16_t asked;
    std::uint8_t drive;
  };
  // 300 does not fit the one byte of the packet and is held at 255; cutting it to its low byte
  // would give 44. The final 0 checks that the cooler can be turned off again.
  for (const Level level : {Level{64, 64}, Level{300, 255}, Level{0, 0}}) {
    SCOPED_TRACE(level.asked);
    head_.ClearPackets();
    CoolingParams fixed{2, level.asked};
    ASSERT_EQ(DuzUruCommand(CmdSetCooling, &fixed, nullptr), ResOk);
    EXPECT_EQ(head_.Packets().back().data, (Bytes{2, level.drive, 0}));
    // Ten minutes of virtual time let the simulated temperature settle; no real time is spent
    // waiting.
    bench_.Advance(sim::Milliseconds(600'000));

    CoolingStatus status{};
    ASSERT_EQ(DuzUruCommand(CmdCoolingStatus, nullptr, &status), ResOk);
    EXPECT_EQ(status.power, level.drive);
    EXPECT_EQ(status.regulating, 0);
    EXPECT_EQ(status.setpoint, 0x800);  // the request carries none: the regulation's stays
    // Settled where that drive holds the CCD: full drive is 0x700 counts colder.
    EXPECT_NEAR(status.readingB, 0x600 + level.drive * 0x700 / 255, 16);
  }
}

TEST_P(BenchCommandsTest, SetCoolingStopsWhenTheStatusExchangeFails) {
  Linked();
  // Without a reading no preset can be worked out, so the command must end there: one packet, and
  // the cooling mode still 0.
  head_.InjectFault(LinkFault::NoReply().OnType(kPktCoolingStatus));
  CoolingParams params{1, 0x900};
  EXPECT_EQ(DuzUruCommand(CmdSetCooling, &params, nullptr), ResRxTimeout);
  EXPECT_EQ(head_.Packets().size(), 1u);
  EXPECT_EQ(head_.Cooling().mode, 0);

  // Here the status passes and the cooling packet itself is refused, so the head must not have
  // taken the new mode.
  head_.InjectFault(LinkFault::Nak().OnType(kPktSetCooling));
  EXPECT_EQ(DuzUruCommand(CmdSetCooling, &params, nullptr), ResNak);
  EXPECT_EQ(head_.Cooling().mode, 0);

  // Modes are checked before any traffic, which the empty packet log shows.
  CoolingParams badMode{3, 0x900};
  head_.ClearPackets();
  EXPECT_EQ(DuzUruCommand(CmdSetCooling, &badMode, nullptr), ResBadParameter);
  EXPECT_TRUE(head_.Packets().empty());
}

TEST_P(BenchCommandsTest, CoolingStatusFailureLeavesZeros) {
  Linked();
  head_.InjectFault(LinkFault::Stall());
  CoolingStatus status;
  std::memset(&status, 0xCC, sizeof status);
  EXPECT_EQ(DuzUruCommand(CmdCoolingStatus, nullptr, &status), ResTxTimeout);
  // The OR of the five fields is 0 only if every one of them is 0.
  EXPECT_EQ(status.regulating | status.setpoint | status.power | status.readingA | status.readingB,
            0);
}

// ---- Relays, pulses, outputs -----------------------------------------------------------------

TEST_P(BenchCommandsTest, RelaysRunForTheirTimesAndBeepOnce) {
  Linked();
  // Times are in hundredths of a second: relay 0 runs for one second and relay 3 for 0.2, so after
  // 500 ms only relay 0 is still on.
  RelayParams relays{{100, 0, 0, 20}};
  ASSERT_EQ(DuzUruCommand(CmdActivateRelays, &relays, nullptr), ResOk);
  EXPECT_EQ(bench_.BeepCount(), 1u);
  EXPECT_TRUE(head_.RelayOn(0));
  EXPECT_FALSE(head_.RelayOn(1));
  EXPECT_TRUE(head_.RelayOn(3));
  bench_.Advance(sim::Milliseconds(500));
  EXPECT_TRUE(head_.RelayOn(0));
  EXPECT_FALSE(head_.RelayOn(3));
  EXPECT_FALSE(bench_.SpeakerOn());

  // Long times go out in sixteenths, as the caller then sees them.
  RelayParams scaled{{0, 300, 0, 0}};
  ASSERT_EQ(DuzUruCommand(CmdActivateRelays, &scaled, nullptr), ResOk);
  // The driver writes the scaled time back into the caller's record: 300 / 16 = 18, and 18 units
  // of 160 ms make 2880 ms. That is why the relay is still on at 2800 ms and off at 2900.
  EXPECT_EQ(scaled.relayTimes[1], 18);
  bench_.Advance(sim::Milliseconds(2800));
  EXPECT_TRUE(head_.RelayOn(1));
  bench_.Advance(sim::Milliseconds(100));
  EXPECT_FALSE(head_.RelayOn(1));
  EXPECT_EQ(bench_.BeepCount(), 2u);

  // A request with no relay time succeeds silently, and so does a refused one fail without a beep;
  // the count stays at 2 through both.
  RelayParams idle{{0, 0, 0, 0}};
  ASSERT_EQ(DuzUruCommand(CmdActivateRelays, &idle, nullptr), ResOk);
  head_.InjectFault(LinkFault::Nak());
  EXPECT_EQ(DuzUruCommand(CmdActivateRelays, &relays, nullptr), ResNak);
  EXPECT_EQ(bench_.BeepCount(), 2u);
}

TEST_P(BenchCommandsTest, PulsesRunAndTheCorrectedWidthComesBack) {
  Linked();
  PulseParams pulses{5, 100, 200};
  ASSERT_EQ(DuzUruCommand(CmdPulses, &pulses, nullptr), ResOk);
  // The width is corrected in the caller's own record, 100 to 91, so passing the same record again
  // would start from the corrected value.
  EXPECT_EQ(pulses.pulseWidth, 91);
  EXPECT_TRUE(head_.PulsesRunning());
  EXPECT_EQ(head_.PulseCount(), 5);
  // Five pulses of 200 ms each, plus one millisecond to be past the end of the last.
  bench_.Advance(sim::Milliseconds(5 * 200 + 1));
  EXPECT_FALSE(head_.PulsesRunning());
  head_.InjectFault(LinkFault::Can());
  EXPECT_EQ(DuzUruCommand(CmdPulses, &pulses, nullptr), ResCan);
}

TEST_P(BenchCommandsTest, OutputsReachTheHeadAsTheKindCarriesThem) {
  const int kind = GetParam();
  Linked();
  OutputsParams outputs{1, 2, 1};
  const std::uint64_t before = Now();
  ASSERT_EQ(DuzUruCommand(CmdControlOutputs, &outputs, nullptr), ResOk);
  // Shutter words other than 3 must not bring the long wait, so the command is over within
  // milliseconds.
  EXPECT_LT(Now() - before, sim::Milliseconds(20));
  // Lumio takes none of the three outputs and Corva-P only the fan.
  EXPECT_EQ(head_.Fan(), kind == KindLumio ? 0 : 1);
  EXPECT_EQ(head_.Shutter(), IsDual(kind) ? 2 : 0);
  EXPECT_EQ(head_.Led(), IsDual(kind) ? 1 : 0);
  // The driver state keeps the words as the caller gave them, even those this kind of head cannot
  // carry.
  EXPECT_EQ(driverState.exposure.outputs.fan, 1);
  EXPECT_EQ(driverState.exposure.outputs.shutter, 2);
  EXPECT_EQ(driverState.exposure.outputs.led, 1);
}

TEST_P(BenchCommandsTest, ShutterWord3WaitsThreeSecondsOfVirtualTime) {
  Linked();
  OutputsParams outputs{1, 3, 0};
  const std::uint64_t before = Now();
  ASSERT_EQ(DuzUruCommand(CmdControlOutputs, &outputs, nullptr), ResOk);
  // The wait is measured from the acknowledged packet, since it starts only once the head has
  // accepted the outputs. With ticks of about 55 ms, the bounds of 53 and 56 enclose three seconds
  // and leave room for starting in the middle of a tick.
  const std::uint64_t acknowledged = head_.Packets().back().time;
  EXPECT_GE(Now() - acknowledged, sim::Ticks(53));
  EXPECT_LT(Now() - before, sim::Ticks(56));
  EXPECT_EQ(driverState.exposure.outputs.shutter, 3);
  // The link must still answer after standing idle for so long.
  CoolingStatus status{};
  EXPECT_EQ(DuzUruCommand(CmdCoolingStatus, nullptr, &status), ResOk);
}

TEST_P(BenchCommandsTest, RefusedOutputsKeepTheOldWordsAndDoNotWait) {
  Linked();
  head_.InjectFault(LinkFault::Nak());
  // Each word differs from the one the driver holds, so storing any of them despite the refusal
  // would show below.
  OutputsParams outputs{0, 3, 0};
  const std::uint64_t before = Now();
  EXPECT_EQ(DuzUruCommand(CmdControlOutputs, &outputs, nullptr), ResNak);
  EXPECT_LT(Now() - before, sim::Ticks(1));
  EXPECT_EQ(driverState.exposure.outputs.fan, 1);
  EXPECT_EQ(driverState.exposure.outputs.shutter, 0);
  EXPECT_EQ(driverState.exposure.outputs.led, 1);
}

// ---- Accessory messages --------------------------------------------------------------------

TEST_P(BenchCommandsTest, AccessoryMessagesArePassedOn) {
  Linked();
  AuxPositionParams position{1, 2};
  ASSERT_EQ(DuzUruCommand(CmdAuxPosition, &position, nullptr), ResOk);
  AuxModeParams mode{0};
  ASSERT_EQ(DuzUruCommand(CmdAuxMode, &mode, nullptr), ResOk);
  AuxSendParams send{};
  send.auxCount = 2;
  send.bytes[0] = 0x12;
  send.bytes[1] = 0x34;
  AuxCountResult count{0xEEEE};
  ASSERT_EQ(DuzUruCommand(CmdAuxSend, &send, &count), ResOk);
  EXPECT_EQ(count.count, 2);
  // Position and mode messages are framed: 0xA5, 0x10, the number of bytes that follow before the
  // last, those bytes, and the low byte of the sum of all before it. For the mode message 0xA5 +
  // 0x10 + 2 + 2 + 3 = 0xBC. Position values go high byte first. Bytes given to CmdAuxSend pass
  // through without a frame.
  const std::vector<Bytes> expected = {{0xA5, 0x10, 0x05, 0x01, 0x00, 0x01, 0x00, 0x02, 0xBE},
                                       {0xA5, 0x10, 0x02, 0x02, 0x03, 0xBC},
                                       {0x12, 0x34}};
  EXPECT_EQ(head_.AuxMessages(), expected);

  AuxModeParams badMode{4};
  EXPECT_EQ(DuzUruCommand(CmdAuxMode, &badMode, nullptr), ResBadParameter);
  EXPECT_EQ(head_.AuxMessages().size(), 3u);
}

TEST_P(BenchCommandsTest, AccessoryCountMismatchAndFaults) {
  Linked();
  // The position message is nine bytes long, so a reply counting 8 is a mismatch. The message has
  // reached the head by then; the code reports a doubtful delivery, not an unsent message.
  head_.SetAuxCountReply(8);
  AuxPositionParams position{1, 2};
  EXPECT_EQ(DuzUruCommand(CmdAuxPosition, &position, nullptr), ResAuxMismatch);
  EXPECT_EQ(head_.AuxMessages().size(), 1u);
  AuxSendParams send{};
  send.auxCount = 1;
  AuxCountResult count{0xEEEE};
  ASSERT_EQ(DuzUruCommand(CmdAuxSend, &send, &count), ResOk);  // not compared
  EXPECT_EQ(count.count, 8);

  head_.InjectFault(LinkFault::WrongType(0xC));
  // Set back to the marker, because a failed send must leave the caller's count unwritten.
  count.count = 0xEEEE;
  EXPECT_EQ(DuzUruCommand(CmdAuxSend, &send, &count), ResBadReply);
  EXPECT_EQ(count.count, 0xEEEE);
  head_.InjectFault(LinkFault::LatePacket(sim::Ticks(6) + sim::Milliseconds(5), 3));
  EXPECT_EQ(DuzUruCommand(CmdAuxSend, &send, &count), ResTxTimeout);
  EXPECT_EQ(driverState.camera.cameraControlShadow, 0);
}

TEST_P(BenchCommandsTest, AccessoryStatusIsTheHoldFlag) {
  const int kind = GetParam();
  Linked();
  AuxStatusResult hold{0xEEEE};
  head_.SetHold(true);
  ASSERT_EQ(DuzUruCommand(CmdAuxStatus, nullptr, &hold), ResOk);
  // On the single-CCD heads the flag reads 0 even while hold is set, so 0 does not prove there
  // that nothing is held.
  EXPECT_EQ(hold.holdFlag, IsDual(kind) ? 1 : 0);
  head_.SetHold(false);
  ASSERT_EQ(DuzUruCommand(CmdAuxStatus, nullptr, &hold), ResOk);
  EXPECT_EQ(hold.holdFlag, 0);

  // A status reply has three bytes on a dual head and two on a single one. Each gets the other's
  // length here, so the driver must check against the linked kind.
  head_.InjectFault(LinkFault::WrongLength(IsDual(kind) ? 2 : 3).OnType(kPktStatus));
  hold.holdFlag = 0xEEEE;
  EXPECT_EQ(DuzUruCommand(CmdAuxStatus, nullptr, &hold), ResBadLength);
  EXPECT_EQ(hold.holdFlag, 0xEEEE);
  // The link recovers with the next exchange.
  EXPECT_EQ(DuzUruCommand(CmdAuxStatus, nullptr, &hold), ResOk);
}

// The base suite runs on all four kinds. BenchDualTest is a suite of its own and does not repeat
// the tests of its base class, so it needs the separate instantiation below.
INSTANTIATE_TEST_SUITE_P(Kinds, BenchCommandsTest,
                         ::testing::Values(KindCorvaA, KindCorvaB, KindLumio, KindCorvaP),
                         KindName);
INSTANTIATE_TEST_SUITE_P(DualKinds, BenchDualTest, ::testing::Values(KindCorvaA, KindCorvaB),
                         KindName);

}  // namespace
}  // namespace corva
