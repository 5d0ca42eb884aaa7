// The camera head's microcontroller, driven through the driver's port-level
// handshake operations: what it takes, what it answers, what it keeps, and
// how it misbehaves when told to.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bench_camera.h"
#include "camera_port.h"
#include "corva/sim/bench.h"
#include "driver_state.h"
#include "recording_machine.h"
#include "timebase.h"

namespace corva::sim {
namespace {

using test::Exchange;
using test::Nibbles;
using test::UsingMachine;

// Exchanges packets with the simulated camera one nibble at a time and checks both the answers and
// the state the head keeps. Packet builds the usual request, Link::Run sends it and collects a
// given number of reply nibbles, and tests that need their own timing call the send, ready and
// receive operations themselves. Exposures, relays, pulses and cooling run on the bench's virtual
// clock, so a test advances the time and then asks again. After an exchange that was broken off,
// writing 0 to latch 0x30 returns the link to its idle state before the next packet.
constexpr std::uint16_t kPort = test::BenchCamera::kPort;

Nibbles Packet(std::uint8_t type, const std::vector<std::uint8_t>& bytes) {
  // The header is A, 5, the type and the number of data bytes, and each byte follows high nibble
  // first: type 8 with 0x19 becomes A 5 8 1 1 9. The count is a single nibble, so a packet holds
  // at most 15 bytes.
  Nibbles nibbles{0xA, 0x5, type, static_cast<std::uint8_t>(bytes.size())};
  for (std::uint8_t byte : bytes) {
    nibbles.push_back(static_cast<std::uint8_t>(byte >> 4));
    nibbles.push_back(static_cast<std::uint8_t>(byte & 0x0F));
  }
  return nibbles;
}

// A camera head on the bench, and the driver's side of the handshake with it.
class Link : public test::BenchCamera, public test::Handshake {
 public:
  using BenchCamera::BenchCamera;
};

// The bytes 0x06 and 0x15, ASCII ACK and NAK, high nibble first. Unlike data replies they come
// without the A 5 header.
const Nibbles kAck{0x0, 0x6};
const Nibbles kNak{0x1, 0x5};

struct VersionCase {
  int kind;
  // The nibble that stands before the three firmware nibbles in the version reply.
  std::uint8_t code;
};

class SimVersion : public ::testing::TestWithParam<VersionCase> {};

// The port-level view of a PktGetVersion exchange, from the camera's side:
// its line follows the driver's handshake bit once per nibble taken and per
// nibble presented, and rests at 0 after the exchange.
TEST_P(SimVersion, VersionExchangeNamesTheKindCodeAndFirmware) {
  Bench bench;
  Link link(bench, GetParam().kind);
  bench.Record(true);
  const Exchange exchange = Link::Run(Packet(6, {}), 8);
  // Recording stops here so that the status read further down does not become part of the line's
  // history.
  bench.Record(false);
  EXPECT_EQ(exchange.taken, 4u);
  EXPECT_EQ(exchange.reply, (Nibbles{0xA, 0x5, 0x6, 0x2, GetParam().code, 0x1, 0x2, 0x1}));

  Nibbles lines;
  for (const PortEvent& event : bench.Traffic()) {
    if (event.kind == PortEvent::kIn && event.port == kPort + 1) {
      // The camera's line is bit 7 of the status port. Equal neighbouring reads are merged, so the
      // number of polls has no effect on the list.
      const auto line = static_cast<std::uint8_t>(event.value >> 7);
      if (lines.empty() || lines.back() != line) {
        lines.push_back(line);
      }
    }
  }
  // Four nibbles taken and eight presented: twelve changes of the line.
  EXPECT_EQ(lines, (Nibbles{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(driverState.camera.cameraControlShadow, 2);
  EXPECT_EQ(CameraStatusRead(0x30) & 0x10, 0);

  link.Camera().SetFirmwareVersion(0xABC);
  // The version is three nibbles, so 0xABC comes back as A, B, C and the kind's code in front of
  // it is unchanged.
  EXPECT_EQ(Link::Run(Packet(6, {}), 8).reply,
            (Nibbles{0xA, 0x5, 0x6, 0x2, GetParam().code, 0xA, 0xB, 0xC}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SimVersion,
                         ::testing::Values(VersionCase{4, 0}, VersionCase{5, 0}, VersionCase{6, 1},
                                           VersionCase{8, 3}, VersionCase{7, 0}));

struct ReplyCase {
  const char* name;
  int kind;
  Nibbles packet;
  Nibbles reply;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class SimReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SimReply, AnswersAsTheLinkExpects) {
  Bench bench;
  Link link(bench, GetParam().kind);
  // The length of the expected reply also tells Run how many nibbles to collect.
  const Exchange exchange = Link::Run(GetParam().packet, GetParam().reply.size());
  EXPECT_EQ(exchange.taken, GetParam().packet.size());
  EXPECT_EQ(exchange.reply, GetParam().reply);
}

// Heads with two CCDs send three status bytes, single ones two. In an EEPROM packet bit 7 of the
// first byte means read and the rest is the address: 0x83 reads byte 3, 0x05 writes byte 5, and
// 0xA8 asks for byte 40, past the 32 there are. The end packet needs a data byte on a dual head
// and none on a single one. The Aux packets are written out by hand because their count, 0 0 2, is
// laid out differently from the one Packet makes.
INSTANTIATE_TEST_SUITE_P(
    Packets, SimReply,
    ::testing::Values(
        ReplyCase{"StatusDual", 4, Packet(9, {}), {0xA, 0x5, 0x9, 0x3, 0, 0, 0, 0, 0, 9}},
        ReplyCase{"StatusSingle", 6, Packet(9, {}), {0xA, 0x5, 0x9, 0x2, 0, 0, 0, 0}},
        ReplyCase{"CoolingAtAmbient",
                  4,
                  Packet(3, {}),
                  {0xA, 0x5, 0x3, 0x5, 0, 0, 0, 0, 6, 0, 6, 0, 0, 0}},
        ReplyCase{"EepromKindByte", 5, Packet(7, {0x83, 0}), {0xA, 0x5, 0x7, 0x1, 0x0, 0x5}},
        ReplyCase{"EepromWrite", 4, Packet(7, {0x05, 0x44}), kAck},
        ReplyCase{"EepromOnASingleCcdHead", 6, Packet(7, {0x83, 0}), kNak},
        ReplyCase{"EepromBeyond32Bytes", 4, Packet(7, {0xA8, 0}), kNak},
        ReplyCase{"StartExposure", 4, Packet(0, {0, 0, 100, 1}), kAck},
        ReplyCase{"EndDual", 4, Packet(1, {0}), kAck},
        ReplyCase{"EndDualWithoutItsByte", 4, Packet(1, {}), kNak},
        ReplyCase{"EndSingle", 8, Packet(1, {}), kAck},
        ReplyCase{"SetCooling", 4, Packet(2, {1, 0x80, 207}), kAck},
        ReplyCase{"SetCoolingUnknownMode", 4, Packet(2, {3, 0x80, 207}), kNak},
        ReplyCase{"Relays", 4, Packet(4, {1, 0, 0, 0, 0}), kAck},
        ReplyCase{"Pulses", 4, Packet(5, {3, 0, 0, 0, 7}), kAck},
        ReplyCase{"ControlOutputs", 6, Packet(8, {0}), kAck},
        ReplyCase{"AuxBytes",
                  4,
                  {0xA, 0x5, 0xB, 0x0, 0x0, 0x2, 0x1, 0x2, 0x3, 0x4},
                  {0xA, 0x5, 0xB, 0x1, 0x0, 0x2}},
        ReplyCase{
            "AuxBytesNone", 4, {0xA, 0x5, 0xB, 0x0, 0x0, 0x0}, {0xA, 0x5, 0xB, 0x1, 0x0, 0x0}},
        ReplyCase{"UnknownType", 4, Packet(10, {}), kNak},
        ReplyCase{"BadStart", 4, {0xA, 0x6, 0x9, 0x0}, kNak},
        ReplyCase{"StatusWithData", 4, Packet(9, {0}), kNak}),
    [](const ::testing::TestParamInfo<ReplyCase>& c) { return std::string(c.param.name); });

TEST(SimLink, StatusReplyCarriesWhatTheCameraKeeps) {
  Bench bench;
  Link link(bench, kKindCorvaA);
  CameraHead& camera = link.Camera();
  // In binary 0x19 is 1 10 01: fan 1, LED 2, shutter 1.
  ASSERT_EQ(Link::Run(Packet(8, {0x19}), 2).reply, kAck);               // fan, shutter 1, LED 2
  ASSERT_EQ(Link::Run(Packet(4, {100, 0, 0, 100, 0}), 2).reply, kAck);  // relays 0 and 3 for 1 s
  ASSERT_EQ(Link::Run(Packet(5, {3, 0, 50, 0, 12}), 2).reply, kAck);    // 3 pulses of 100 ms
  ASSERT_EQ(Link::Run(Packet(0, {0, 0, 50, 0x10}), 2).reply, kAck);     // tracking CCD, 0.5 s
  camera.SetHold(true);
  camera.SetStatusByte(12);
  EXPECT_EQ(camera.Fan(), 1);
  EXPECT_EQ(camera.Shutter(), 1);
  EXPECT_EQ(camera.Led(), 2);
  // A: tracking exposing, shutter 1, LED 2. B: fan, pulses, hold, relays 0, 3.
  EXPECT_EQ(Link::Run(Packet(9, {}), 10).reply,
            (Nibbles{0xA, 0x5, 0x9, 0x3, 0x9, 0x8, 0x9, 0x7, 0x0, 0xC}));

  // After 0.6 s the tracking exposure of 0.5 s and the pulses are over, and the hold is released
  // by hand. The relays still have about 0.4 s to run, so their 9 stays in the second byte.
  bench.Advance(Milliseconds(600));
  camera.SetHold(false);
  EXPECT_EQ(Link::Run(Packet(9, {}), 10).reply,
            (Nibbles{0xA, 0x5, 0x9, 0x3, 0x9, 0x0, 0x9, 0x1, 0x0, 0xC}));
  // At 1.1 s the relays have dropped out as well, leaving the fan in the second byte. The third
  // byte is still the 12 set above, as it does not depend on time.
  bench.Advance(Milliseconds(500));
  EXPECT_EQ(Link::Run(Packet(9, {}), 10).reply,
            (Nibbles{0xA, 0x5, 0x9, 0x3, 0x9, 0x0, 0x0, 0x1, 0x0, 0xC}));
}

TEST(SimLink, SingleCcdHeadsReportTheirOwnStatusBits) {
  Bench bench;
  Link link(bench, kKindCorvaP);
  link.Camera().SetModeBits(3);
  // All five low bits are set, so the shutter would read non-zero below if this head kept it.
  ASSERT_EQ(Link::Run(Packet(8, {0x1F}), 2).reply, kAck);  // the Corva-P keeps only the fan
  ASSERT_EQ(Link::Run(Packet(5, {2, 0, 0, 0, 5}), 2).reply, kAck);
  ASSERT_EQ(Link::Run(Packet(0, {0, 0, 10, 0}), 2).reply, kAck);
  EXPECT_EQ(link.Camera().Shutter(), 0);
  // A: exposing, pulse code 5, mode bits 3. B: fan on bit 4.
  EXPECT_EQ(Link::Run(Packet(9, {}), 8).reply, (Nibbles{0xA, 0x5, 0x9, 0x2, 0x7, 0x6, 0x1, 0x0}));
}

TEST(SimLink, AuxBytesArePassedOnAndTheirCountReported) {
  Bench bench;
  Link link(bench);
  // Makes the head report 8 although the message has two bytes, which shows that the count in the
  // reply can be set separately from what was received.
  link.Camera().SetAuxCountReply(8);
  EXPECT_EQ(Link::Run({0xA, 0x5, 0xB, 0x0, 0x0, 0x2, 0xA, 0x5, 0x1, 0x0}, 6).reply,
            (Nibbles{0xA, 0x5, 0xB, 0x1, 0x0, 0x8}));
  ASSERT_EQ(link.Camera().AuxMessages().size(), 1u);
  // The nibbles are joined high one first: A, 5 and 1, 0 are stored as 0xA5 and 0x10.
  EXPECT_EQ(link.Camera().AuxMessages()[0], (std::vector<std::uint8_t>{0xA5, 0x10}));
}

TEST(SimLink, EepromStartsValidAndKeepsWhatTestsAndWritesPutThere) {
  for (int kind : {4, 5, 7}) {
    const std::array<std::uint8_t, 32> eeprom = CameraHead::DefaultEeprom(kind);
    unsigned sum = 0;
    for (std::size_t i = 2; i < 32; ++i) {
      sum += eeprom[i];
    }
    // Bytes 0 and 1, low byte first, hold 0xFFFF minus the sum of the other thirty. That sum is at
    // most 30 x 255 = 7650, so the subtraction cannot go below zero.
    EXPECT_EQ(eeprom[0] | eeprom[1] << 8, 0xFFFF - sum) << kind;
    EXPECT_EQ(eeprom[2], 1);
    EXPECT_EQ(eeprom[3], kind);
  }
  Bench bench;
  Link link(bench, kKindCorvaB);
  link.Camera().SetEepromByte(12, 0x99);
  EXPECT_EQ(Link::Run(Packet(7, {0x8C, 0}), 6).reply, (Nibbles{0xA, 0x5, 0x7, 0x1, 0x9, 0x9}));
  // Address 31 is the last one: 0x1F writes it, and 0x9F, the same address with bit 7 set, reads
  // it back.
  ASSERT_EQ(Link::Run(Packet(7, {0x1F, 0x3C}), 2).reply, kAck);
  EXPECT_EQ(link.Camera().Eeprom()[31], 0x3C);
  EXPECT_EQ(Link::Run(Packet(7, {0x9F, 0}), 6).reply, (Nibbles{0xA, 0x5, 0x7, 0x1, 0x3, 0xC}));
}

TEST(SimLink, ExposureRunsForTheTimeOfItsStartPacket) {
  Bench bench;
  Link link(bench, kKindCorvaA);
  CameraHead& camera = link.Camera();
  ASSERT_EQ(Link::Run(Packet(0, {0, 0, 150, 0}), 2).reply, kAck);
  EXPECT_TRUE(camera.Exposing(0));
  EXPECT_FALSE(camera.Exposing(1));
  bench.Advance(Milliseconds(1490));
  EXPECT_TRUE(camera.Exposing(0));
  bench.Advance(Milliseconds(20));
  EXPECT_FALSE(camera.Exposing(0));
  // The clock stands at about 1.51 s, but the recorded time is the 1.5 s that was asked for, not
  // the moment somebody looked.
  EXPECT_NEAR(camera.LastExposure(0).seconds, 1.5, 1e-9);

  // The tracking CCD's timer has 16 bits.
  ASSERT_EQ(Link::Run(Packet(0, {0x01, 0x23, 0x45, 0x10}), 2).reply, kAck);
  // 0x012345 is 74,565 hundredths, more than 16 bits can hold. The timer stops at its largest
  // value, 65,535 or 655.35 s, which lies between the two checks here; dropping the upper bits
  // would have left 0x2345 and ended the exposure after 90.29 s.
  bench.Advance(Milliseconds(655'300));
  EXPECT_TRUE(camera.Exposing(1));
  bench.Advance(Milliseconds(100));
  EXPECT_FALSE(camera.Exposing(1));

  // The end packet stops integration early.
  ASSERT_EQ(Link::Run(Packet(0, {0, 0x03, 0xE8, 0}), 2).reply, kAck);
  bench.Advance(Milliseconds(2000));
  ASSERT_EQ(Link::Run(Packet(1, {0}), 2).reply, kAck);
  EXPECT_FALSE(camera.Exposing(0));
  bench.Advance(Milliseconds(2000));
  EXPECT_NEAR(camera.LastExposure(0).seconds, 2.0, 0.01);
}

TEST(SimLink, CoolerRegulatesTowardTheSetpointOverVirtualTime) {
  Bench bench;
  Link link(bench);
  CameraHead& camera = link.Camera();
  EXPECT_EQ(camera.Cooling().readingB, 0x600);
  // Mode 1 with a setpoint byte of 0x90, which the head keeps as 0x900. Readings rise as the CCD
  // cools, so regulation climbs from 0x600 towards it.
  ASSERT_EQ(Link::Run(Packet(2, {1, 0x90, 207}), 2).reply, kAck);
  bench.Advance(Milliseconds(10'000));
  const CoolingState early = camera.Cooling();
  // Ten seconds must show clear progress without reaching the setpoint, so a model that jumps
  // straight to its target fails here.
  EXPECT_GT(early.readingB, 0x640);
  EXPECT_LT(early.readingB, 0x900);
  bench.Advance(Milliseconds(600'000));
  const CoolingState settled = camera.Cooling();
  EXPECT_EQ(settled.mode, 1);
  EXPECT_EQ(settled.setpoint, 0x900);
  EXPECT_NEAR(settled.readingB, 0x900, 4);
  EXPECT_NEAR(settled.readingA, 0x900 - 24, 6);
  auto nibbles = [](unsigned byte) {
    return Nibbles{static_cast<std::uint8_t>(byte >> 4), static_cast<std::uint8_t>(byte & 0xF)};
  };
  Nibbles expected{0xA, 0x5, 0x3, 0x5, 0x0, 0x1, 0x9, 0x0};
  // The frame has one byte for each reading, so the lowest four bits are dropped: 0x900 is sent as
  // 0x90. The values come from the settled state read before the exchange, which works because the
  // readings have nearly stopped moving.
  for (unsigned byte : {unsigned{settled.readingA} >> 4, unsigned{settled.readingB} >> 4,
                        unsigned{settled.power}}) {
    const Nibbles two = nibbles(byte);
    expected.insert(expected.end(), two.begin(), two.end());
  }
  EXPECT_EQ(Link::Run(Packet(3, {}), 14).reply, expected);

  // Off: the drive stops and the CCD warms back to ambient.
  ASSERT_EQ(Link::Run(Packet(2, {0, 0x90, 0}), 2).reply, kAck);
  bench.Advance(Milliseconds(600'000));
  EXPECT_EQ(camera.Cooling().power, 0);
  EXPECT_NEAR(camera.Cooling().readingB, 0x600, 4);
}

// ---- Faults ----------------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  LinkFault fault;
  // How many packet nibbles the camera accepts before the fault shows; the status packet used here
  // has four.
  std::size_t taken;
  Nibbles reply;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SimFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimFault, MisbehavesOnceAndThenAnswersNormally) {
  Bench bench;
  Link link(bench, kKindCorvaA);
  link.Camera().InjectFault(GetParam().fault);
  const Exchange faulted = Link::Run(Packet(9, {}), 10);
  EXPECT_EQ(faulted.taken, GetParam().taken);
  EXPECT_EQ(faulted.reply, GetParam().reply);
  // A stalled head has taken only part of a packet, and a silent one has sent only part of an
  // answer. Writing 0 to the latch drops either, so the next packet starts from its first nibble.
  CameraLatchWrite(0x30, 0);  // the driver idles the link after any failure
  EXPECT_EQ(Link::Run(Packet(9, {}), 10).reply, (Nibbles{0xA, 0x5, 0x9, 0x3, 0, 0, 0, 0, 0, 9}));
}

// Positions count from 0, so StallAt(1) leaves one nibble taken. A stall tied to a type takes
// three, because the type is the third nibble and has to be read before it can match. A type that
// does not match leaves the exchange normal. WrongNibble changes only the announced length and the
// data stays complete, while WrongLength(2) also shortens the data to two bytes.
INSTANTIATE_TEST_SUITE_P(
    Faults, SimFault,
    ::testing::Values(
        FaultCase{"Nak", LinkFault::Nak(), 4, kNak},
        FaultCase{"Can", LinkFault::Can(), 4, {0x1, 0x8}},
        FaultCase{"WrongAck", LinkFault::ReplyByte(0x16), 4, {0x1, 0x6}},
        FaultCase{"AckForAFrame", LinkFault::ReplyByte(0x06), 4, kAck},
        FaultCase{
            "WrongType", LinkFault::WrongType(0xB), 4, {0xA, 0x5, 0xB, 0x3, 0, 0, 0, 0, 0, 9}},
        FaultCase{"WrongLength", LinkFault::WrongLength(2), 4, {0xA, 0x5, 0x9, 0x2, 0, 0, 0, 0}},
        FaultCase{"NoReply", LinkFault::NoReply(), 4, {}},
        FaultCase{"Stall", LinkFault::Stall(), 0, {}},
        FaultCase{"StallOnItsType", LinkFault::Stall().OnType(9), 3, {}},
        FaultCase{"StallAtTheSecondNibble", LinkFault::StallAt(1), 1, {}},
        FaultCase{"StallAtTheLastNibble", LinkFault::StallAt(3), 3, {}},
        FaultCase{"SilentAfterThreeReplyNibbles", LinkFault::SilentAt(3), 4, {0xA, 0x5, 0x9}},
        FaultCase{"WrongLengthNibble",
                  LinkFault::WrongNibble(3, 0x7),
                  4,
                  {0xA, 0x5, 0x9, 0x7, 0, 0, 0, 0, 0, 9}},
        FaultCase{"StallOnAnotherType",
                  LinkFault::Stall().OnType(3),
                  4,
                  {0xA, 0x5, 0x9, 0x3, 0, 0, 0, 0, 0, 9}}),
    [](const ::testing::TestParamInfo<FaultCase>& c) { return std::string(c.param.name); });

TEST(SimLink, FaultsCountPacketsFromNowOrPacketsOfTheirType) {
  Bench bench;
  Link link(bench, kKindCorvaA);
  CameraHead& camera = link.Camera();
  // After(2) lets two packets pass, whatever their type, and strikes the third; the fourth is
  // answered normally again.
  camera.InjectFault(LinkFault::Nak().After(2));
  EXPECT_NE(Link::Run(Packet(6, {}), 8).reply, kNak);
  EXPECT_NE(Link::Run(Packet(9, {}), 10).reply, kNak);
  EXPECT_EQ(Link::Run(Packet(3, {}), 14).reply, kNak);
  EXPECT_NE(Link::Run(Packet(9, {}), 10).reply, kNak);

  // With OnType the count covers only packets of that type, so the version request in between does
  // not use it up and the second type 7 packet gets the CAN.
  camera.InjectFault(LinkFault::Can().OnType(7).After(1));
  EXPECT_EQ(Link::Run(Packet(7, {0x80, 0}), 6).reply.size(), 6u);
  EXPECT_EQ(Link::Run(Packet(6, {}), 8).reply.size(), 8u);
  EXPECT_EQ(Link::Run(Packet(7, {0x81, 0}), 6).reply, (Nibbles{0x1, 0x8}));
  EXPECT_EQ(Link::Run(Packet(7, {0x82, 0}), 6).reply.size(), 6u);

  // A count of -1 repeats the fault for every packet until ClearFaults.
  camera.InjectFault(LinkFault::Nak().Times(-1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Link::Run(Packet(9, {}), 10).reply, kNak);
  }
  camera.ClearFaults();
  EXPECT_EQ(Link::Run(Packet(9, {}), 10).reply.size(), 10u);
  EXPECT_TRUE(camera.Packets().back().faulted == false);
  // The log also keeps packets that met a fault: entry 2 is the third packet, the one refused
  // above.
  EXPECT_TRUE(camera.Packets()[2].faulted);
}

TEST(SimLink, RefusedPacketsAreNotCarriedOutButGarbledAnswersAre) {
  Bench bench;
  Link link(bench, kKindCorvaA);
  CameraHead& camera = link.Camera();
  const Nibbles start = Packet(0, {0, 0, 100, 0});
  camera.InjectFault(LinkFault::Nak());
  Link::Run(start, 2);
  EXPECT_FALSE(camera.Exposing(0));
  camera.InjectFault(LinkFault::NoReply());
  Link::Run(start, 2);
  EXPECT_FALSE(camera.Exposing(0));
  CameraLatchWrite(0x30, 0);
  camera.InjectFault(LinkFault::ReplyByte(0x16));
  EXPECT_EQ(Link::Run(start, 2).reply, (Nibbles{0x1, 0x6}));
  // The head has started the exposure although its answer was not an ACK. A sender therefore
  // cannot take a wrong answer to mean that nothing happened, unlike the NAK and the missing reply
  // above.
  EXPECT_TRUE(camera.Exposing(0));
}

// The driver's acknowledgement wait takes its reference tick once; its frame
// wait renews it after every nibble. Six ticks between the toggle and the
// ACK's second nibble outlast the first; five ticks between every nibble of a
// frame stay within the second.
TEST(SimLink, LateNibblesArriveAfterTheirDelayOnVirtualTime) {
  Bench bench;
  Link link(bench, kKindCorvaA);
  CameraHead& camera = link.Camera();

  // The delay applies only to reply nibble 1, so the first nibble of the ACK arrives in time and
  // the second does not.
  camera.InjectFault(LinkFault::LateReply(Ticks(6), 1));
  ASSERT_EQ(Link::Send(Packet(8, {0})), 6u);
  CameraSendNibble(0);
  std::uint32_t t0 = TickNow();
  Nibbles ack;
  bool timedOut = false;
  while (ack.size() < 2) {
    if (CameraReady() != 0) {
      // The argument is 1 while more nibbles are to come and 0 for the last one, here and in the
      // frame loop below.
      ack.push_back(CameraReceiveNibble(ack.empty() ? 1 : 0));
    } else if (TickNow() - t0 > 5) {
      timedOut = true;
      break;
    }
  }
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(ack, (Nibbles{0x0}));
  // The ACK was left half read, so the link is idled before the next packet.
  CameraLatchWrite(0x30, 0);

  camera.InjectFault(LinkFault::LateReply(Ticks(5)));
  ASSERT_EQ(Link::Send(Packet(3, {})), 4u);
  const std::uint64_t start = bench.Nanoseconds();
  CameraSendNibble(0);
  t0 = TickNow();
  Nibbles frame;
  timedOut = false;
  while (frame.size() < 14) {
    if (CameraReady() != 0) {
      frame.push_back(CameraReceiveNibble(frame.size() < 13 ? 1 : 0));
      // Renewing the reference after each nibble makes the limit apply to one gap. The fourteen
      // delays together last at least 70 ticks and would exceed a limit of five taken from the
      // start.
      t0 = TickNow();
    } else if (TickNow() - t0 > 5) {
      timedOut = true;
      break;
    }
  }
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(frame.size(), 14u);
  EXPECT_GE(bench.Nanoseconds() - start, Ticks(5) * 14);
}

TEST(SimLink, LatePacketNibblesHoldTheSenderBack) {
  Bench bench;
  Link link(bench, kKindCorvaA);
  link.Camera().InjectFault(LinkFault::LatePacket(Milliseconds(2), 2));
  const std::uint64_t start = bench.Nanoseconds();
  CameraLatchWrite(0x30, 4);
  std::size_t i = 0;
  while (i < 4) {
    if (CameraReady() != 0) {
      // A ready line at this point means the first nibble has been taken. Only then is the control
      // bit that announced the packet cleared, with the shadow keeping the other bits as they
      // were.
      if (i == 1) {
        CameraLatchWrite(0x30,
                         static_cast<std::uint8_t>(driverState.camera.cameraControlShadow & ~4u));
      }
      CameraSendNibble(Packet(9, {})[i++]);
    }
  }
  // Waits until the last nibble has been taken too, so the measured time covers the whole packet.
  // The delay applies to one nibble, hence more than 2 ms but less than 3.
  while (CameraReady() == 0) {
  }
  EXPECT_GE(bench.Nanoseconds() - start, Milliseconds(2));
  EXPECT_LT(bench.Nanoseconds() - start, Milliseconds(3));
}

TEST(SimLink, AnAbsentCameraNeverTakesANibble) {
  Bench bench;
  Link link(bench, kKindCorvaA);
  link.Camera().SetPresent(false);
  EXPECT_EQ(CameraStatusRead(0x30), 0x1F);
  EXPECT_EQ(Link::Run(Packet(6, {}), 8).taken, 0u);
  EXPECT_TRUE(link.Camera().Packets().empty());

  // A bench with no camera attached must look the same as a camera that is not present. The port
  // is set by hand because no BenchCamera has been built on this bench.
  Bench empty;
  UsingMachine use(empty);
  driverState.camera.cameraPort = kPort;
  EXPECT_EQ(CameraStatusRead(0x30), 0x1F);
  EXPECT_EQ(Link::Send(Packet(6, {})), 0u);
}

TEST(SimLink, TheIdleControlNibbleDropsAnExchangeHalfWayThrough) {
  Bench bench;
  Link link(bench, kKindCorvaA);
  CameraLatchWrite(0x30, 4);
  ASSERT_TRUE(Link::WaitReady());
  CameraSendNibble(0xA);
  ASSERT_TRUE(Link::WaitReady());
  CameraSendNibble(0x5);  // the camera's line is now 1... until the idle nibble
  // If the two nibbles were kept, the A and 5 of the next packet would be taken as its type and
  // length. Only the complete packet ends up in the log, so its size is 1.
  CameraLatchWrite(0x30, 0);
  EXPECT_EQ(Link::Run(Packet(6, {}), 8).reply.size(), 8u);
  EXPECT_EQ(link.Camera().Packets().size(), 1u);
}

}  // namespace
}  // namespace corva::sim
