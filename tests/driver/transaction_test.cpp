/*
 * Runs CameraTransaction, and the relay command, against a simulated port and a scripted camera,
 * then checks the port log, the returned code and the decoded record. A test queues the camera's
 * behaviour with Then, starts the transaction, and afterwards looks at what the driver wrote and
 * how many reply nibbles it took. Two tables cover decoding and failures; single tests pin down
 * the handshake, the time-outs, recovery after a failure and the start bit. The driver takes the
 * port from the global driverState, so that has to be set before a transaction runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "camera_link.h"
#include "camera_port.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "handlers.h"
#include "port.h"
#include "recording_machine.h"
#include "scripted_camera.h"

namespace corva {
namespace {

using test::Ack;
using test::Bytes;
using test::Can;
using test::Exchange;
using test::Frame;
using test::LatchNibbles;
using test::LatchWrites;
using test::Nak;
using test::Nibbles;
using test::PortAccess;
using test::RecordBytes;
using test::RecordingMachine;
using test::ScriptedCamera;
using test::UsingMachine;

// Latch bytes are written at this address, and the status is read one above it, at 0x379.
constexpr std::uint16_t kPort = 0x378;
// Milliseconds in one TickNow tick. Ticks are whole, and a wait fails once more than 5 have
// passed: 5 * 55 = 275 ms crosses exactly 5 tick boundaries and still succeeds, while 6 * 55 + 5 =
// 335 ms crosses at least 6 wherever within a tick the wait began.
constexpr std::uint32_t kTick = 55;

class TransactionTest : public ::testing::Test {
 protected:
  TransactionTest() : use_(machine_), camera_(machine_, kPort) {
    driverState.camera.cameraPort = kPort;
  }

  // The order of these members matters: they are constructed as declared, and both use_ and
  // camera_ are built on machine_, so it must come first and be destroyed last.
  RecordingMachine machine_;
  UsingMachine use_;
  ScriptedCamera camera_;
};

// The port-level view of a whole PktCoolingStatus exchange: every latch write
// in order, and a status read right behind every select byte.
TEST_F(TransactionTest, CoolingStatusExchangeFollowsTheHandshakeNibbleByNibble) {
  // Frame puts the header 0xA 0x5, the type and the length in bytes ahead of the data, so five
  // data bytes make 4 + 10 = 14 nibbles.
  const Nibbles reply = Frame(PktCoolingStatus, {0x01, 0x80, 0x90, 0xA0, 0x7F});
  camera_.Then(reply);
  CoolingStatus status{};
  ASSERT_EQ(CameraTransaction(PktCoolingStatus, 4, nullptr, &status), ResOk);

  // One entry per latch write. A high digit of 2 carries a data nibble, and 3 carries the control
  // bits: value 4 is the start bit, and the lowest bit flips with each nibble handed over. The
  // first nibble thus goes out as 0x36, 0x2A, 0x37, with the start bit still set throughout.
  std::vector<std::uint8_t> expected = {
      0x34,                    // start of packet
      0x36, 0x2A, 0x37,        // line 0: send 0xA
      0x37, 0x33, 0x25, 0x32,  // line 1: start bit cleared, send 0x5
      0x32, 0x23, 0x33,        // line 0: send the type 3
      0x33, 0x20, 0x32,        // line 1: send the length 0
      0x32,                    // line 0: the camera has the packet
      0x20, 0x33,              // turnaround
  };
  // The control value left by the turnaround's last write, 0x33, from which the acknowledgements
  // go on toggling.
  std::uint8_t control = 3;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    expected.push_back(static_cast<std::uint8_t>(0x30 | control));  // wait for the line
    expected.push_back(static_cast<std::uint8_t>(0x30 | control));  // read the nibble
    if (i + 1 < reply.size()) {
      control ^= 1;  // acknowledge all but the last
      expected.push_back(static_cast<std::uint8_t>(0x30 | control));
    }
  }
  EXPECT_EQ(LatchWrites(machine_, kPort), expected);
  // Follows from the toggling: 14 nibbles need 13 acknowledgements, and an odd number of flips
  // takes 3 to 2. A two-nibble acknowledgement, with one flip, ends at 2 as well.
  EXPECT_EQ(driverState.camera.cameraControlShadow, 2);
  EXPECT_EQ(camera_.line(), 0);
  EXPECT_EQ(camera_.packets, (std::vector<Nibbles>{{0xA, 0x5, 0x3, 0x0}}));

  // Every status read comes straight after the select byte 0x30.
  for (std::size_t i = 0; i < machine_.log.size(); ++i) {
    const PortAccess& access = machine_.log[i];
    if (access.kind == PortAccess::kIn) {
      ASSERT_EQ(access.port, kPort + 1);
      ASSERT_GT(i, 0u);
      EXPECT_EQ(machine_.log[i - 1], (PortAccess{PortAccess::kOut, kPort, 0x30}));
    }
  }
  // The header nibbles 0xA 0x5 are not stored. The buffer starts with type 3 and length 5, then
  // holds the data one nibble per byte, high nibble first, so 0x7F ends it as 7, 0xF.
  const Bytes buffer(driverState.camera.replyBuffer, driverState.camera.replyBuffer + 12);
  EXPECT_EQ(buffer, (Bytes{3, 5, 0, 1, 8, 0, 9, 0, 0xA, 0, 7, 0xF}));
}

TEST_F(TransactionTest, EachLatchWriteHoldsTheStrobeForTwoWrites) {
  camera_.Then(Ack());
  std::uint16_t end = 1;
  ASSERT_EQ(CameraTransaction(PktEndExposure, 4, &end, nullptr), ResOk);
  const std::vector<std::uint8_t> writes = machine_.Writes(kPort);
  ASSERT_GE(writes.size(), 8u);
  // One latch write is four port writes: the value, the value with 0x80 added twice, and the plain
  // value again.
  EXPECT_EQ(std::vector<std::uint8_t>(writes.begin(), writes.begin() + 4),
            (std::vector<std::uint8_t>{0x34, 0xB4, 0xB4, 0x34}));
  // Header 0xA 0x5, type 1, length 1, then the parameter byte 0x01 as 0 and 1. The last 0 is no
  // packet data but the turnaround's 0x20 write.
  EXPECT_EQ(LatchNibbles(machine_, kPort, 0x20), (Nibbles{0xA, 0x5, 0x1, 0x1, 0x0, 0x1, 0x0}));
}

struct DecodeCase {
  // Used as the test name's suffix, so it must be unique within the table and contain no spaces or
  // dashes.
  const char* name;
  PacketType type;
  std::int32_t kind;
  Bytes parameters;
  Nibbles reply;
  Bytes record;  // the decoded record, byte for byte
};

// Lists the fields in record order for the table. In the dual case the first byte 0xE4 is 11 10 01
// 00 in binary; read in pairs from the low end it gives imaging 0, tracking 1, shutter 2 and led
// 3. The high nibble of 0x95, 1001, gives r0 to r3 as 1, 0, 0, 1, and the third byte arrives
// unchanged as statusByte 9.
StatusReply Status(std::uint32_t imaging, std::uint32_t tracking, std::uint32_t shutter,
                   std::uint32_t led, std::uint16_t r0, std::uint16_t r1, std::uint16_t r2,
                   std::uint16_t r3, std::uint16_t fan, std::uint16_t pulse, std::uint16_t hold,
                   std::uint8_t statusByte, std::uint32_t pulseCode, std::uint32_t sensorCode,
                   std::uint32_t modeCode) {
  return StatusReply{imaging, tracking, shutter, led,        r0,        r1,         r2,      r3,
                     fan,     pulse,    hold,    statusByte, pulseCode, sensorCode, modeCode};
}

// Has to stand above the table that copies it, because objects of one source file are initialised
// in the order of their definition.
const Bytes kEepromRead = RecordBytes(EepromAccess{3, 0, 0});

// clang-format off
const DecodeCase kDecodeCases[] = {
    {"StatusDual", PktStatus, 4, {}, Frame(9, {0xE4, 0x95, 0x09}),
     RecordBytes(Status(0, 1, 2, 3, 1, 0, 0, 1, 1, 0, 1, 9, 0, 0, 1))},
    {"StatusOtherKindDecodesAsDual", PktStatus, 7, {}, Frame(9, {0xE4, 0x95, 0x09}),
     RecordBytes(Status(0, 1, 2, 3, 1, 0, 0, 1, 1, 0, 1, 9, 0, 0, 1))},
    {"StatusLumio", PktStatus, 6, {}, Frame(9, {0x65, 0x1F}),
     RecordBytes(Status(1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 2, 3))},
    {"StatusCorvaP", PktStatus, 8, {}, Frame(9, {0x65, 0x1F}),
     RecordBytes(Status(1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 3))},
    {"StatusCorvaPMode2", PktStatus, 8, {}, Frame(9, {0x40, 0x00}),
     RecordBytes(Status(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2))},
    {"VersionCorvaP", PktGetVersion, 4, {}, Frame(6, {0x31, 0x23}),
     RecordBytes(VersionReply{0x123, 8})},
    {"VersionUnknownKind", PktGetVersion, 4, {}, Frame(6, {0x21, 0x00}),
     RecordBytes(VersionReply{0x100, 0})},
    {"VersionCorvaA", PktGetVersion, 4, {}, Frame(6, {0x05, 0x10}),
     RecordBytes(VersionReply{0x510, 4})},
    {"VersionLumio", PktGetVersion, 4, {}, Frame(6, {0x1F, 0xFF}),
     RecordBytes(VersionReply{0xFFF, 6})},
    {"CoolingRegulating", PktCoolingStatus, 4, {}, Frame(3, {0x01, 0x80, 0x90, 0xA0, 0x7F}),
     RecordBytes(CoolingStatus{1, 0x800, 127, 0x900, 0xA00})},
    {"CoolingHighNibbleIgnored", PktCoolingStatus, 4, {}, Frame(3, {0x10, 0x80, 0x90, 0xA0, 0x7F}),
     RecordBytes(CoolingStatus{0, 0x800, 127, 0x900, 0xA00})},
    {"EepromByte", PktEepromByte, 4, kEepromRead, Frame(7, {0x5A}), Bytes{0x5A}},
    {"AuxCount", PktAuxBytes, 4, Bytes{1, 0, 0x42}, Frame(11, {0xC8}), Bytes{0xC8, 0x00}},
};
// clang-format on

class DecodeTest : public TransactionTest, public ::testing::WithParamInterface<DecodeCase> {};

// Covers replies whose layout depends on the type and, for a status, on the kind passed in. A
// version reply instead yields the kind itself: 0x31 0x23 splits into the top digit 3, decoded as
// kind 8, and the version 0x123.
TEST_P(DecodeTest, FillsTheRecordFromTheReplyBytes) {
  const DecodeCase& c = GetParam();
  camera_.Then(c.reply);
  Bytes parameters = c.parameters;
  // The 0xEE filling makes an overrun visible: bytes behind the expected record must still hold
  // it, so a record in the table may not exceed 64 bytes.
  Bytes result(64, 0xEE);
  ASSERT_EQ(CameraTransaction(c.type, c.kind, parameters.empty() ? nullptr : parameters.data(),
                              result.data()),
            ResOk);
  EXPECT_EQ(Bytes(result.begin(), result.begin() + static_cast<long>(c.record.size())), c.record);
  EXPECT_EQ(Bytes(result.begin() + static_cast<long>(c.record.size()), result.end()),
            Bytes(64 - c.record.size(), 0xEE));
  EXPECT_EQ(driverState.camera.cameraControlShadow, 2);
}

INSTANTIATE_TEST_SUITE_P(Replies, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& param) {
                           return std::string(param.param.name);
                         });

// A misbehaving exchange and where the driver must give up on it. The exact nibble count shows
// that it stops at the first nibble that settles the matter.
struct FailureCase {
  const char* name;
  PacketType type;
  std::int32_t kind;
  Exchange exchange;
  std::int16_t code;
  std::size_t presented;  // reply nibbles the driver took
};

Exchange Says(Nibbles reply) {
  Exchange exchange;
  exchange.reply = std::move(reply);
  return exchange;
}

// Makes the camera stop taking the packet after this many nibbles, so that the sender's time-out
// is reached rather than the receiver's.
Exchange TakesOnly(int nibbles) {
  Exchange exchange;
  exchange.takeNibbles = nibbles;
  return exchange;
}

// The counts follow the receivers' order of checks. A frame receiver rejects a wrong first nibble
// at once (1), but after a 0x1 it needs the second to tell a NAK or CAN from anything else (2). A
// wrong type shows at nibble 3 and a wrong length at nibble 4, before any data is taken. The
// acknowledgement receiver judges both nibbles together, so even a frame's 0xA costs it 2.
const FailureCase kFailureCases[] = {
    {"FrameAnsweredWithAck", PktStatus, 4, Says(Ack()), ResBadReply, 1},
    {"FrameAnsweredWithNak", PktStatus, 4, Says(Nak()), ResNak, 2},
    {"FrameAnsweredWithCan", PktGetVersion, 4, Says(Can()), ResCan, 2},
    {"FrameStartingOtherwise", PktGetVersion, 4, Says({0xB, 0x5}), ResBadReply, 1},
    {"FrameHeaderNotA5", PktGetVersion, 4, Says({0xA, 0x6, 0x6, 0x2}), ResBadReply, 2},
    {"FrameNibble1ThenOther", PktGetVersion, 4, Says({0x1, 0x6}), ResBadReply, 2},
    {"EchoedTypeDiffers", PktStatus, 4, Says(Frame(0xB, {1, 2, 3})), ResBadReply, 3},
    {"DualStatusOfTwoBytes", PktStatus, 4, Says(Frame(9, {1, 2})), ResBadLength, 4},
    {"LumioStatusOfThreeBytes", PktStatus, 6, Says(Frame(9, {1, 2, 3})), ResBadLength, 4},
    {"AckOtherByte", PktSetCooling, 4, Says({0x1, 0x6}), ResBadReply, 2},
    {"AckNak", PktSetCooling, 4, Says(Nak()), ResNak, 2},
    {"AckCan", PktControlOutputs, 4, Says(Can()), ResCan, 2},
    {"AckAnsweredWithFrame", PktPulses, 4, Says(Frame(5, {})), ResBadReply, 2},
    {"NoAck", PktSetCooling, 4, Says({}), ResRxTimeout, 0},
    {"HalfAnAck", PktSetCooling, 4, Says({0x0}), ResRxTimeout, 1},
    {"NoFrame", PktCoolingStatus, 4, Says({}), ResRxTimeout, 0},
    {"FrameCutShort", PktCoolingStatus, 4, Says({0xA, 0x5, 0x3, 0x5, 0x0, 0x1}), ResRxTimeout, 6},
    {"PacketNotTaken", PktCoolingStatus, 4, TakesOnly(0), ResTxTimeout, 0},
    {"PacketTakenHalf", PktCoolingStatus, 4, TakesOnly(2), ResTxTimeout, 0},
};

class FailureTest : public TransactionTest, public ::testing::WithParamInterface<FailureCase> {};

// Unlike a success, which leaves the control value at 2, a failure must return the latch to 0x30
// with all control bits clear, and must not touch the caller's record.
TEST_P(FailureTest, ReturnsTheCodeLeavesTheRecordAndIdlesTheLatch) {
  const FailureCase& c = GetParam();
  camera_.Then(c.exchange);
  Bytes parameters(16, 0);
  Bytes result(64, 0xEE);
  EXPECT_EQ(CameraTransaction(c.type, c.kind, parameters.data(), result.data()), c.code);
  EXPECT_EQ(result, Bytes(64, 0xEE));
  EXPECT_EQ(camera_.Presented(), c.presented);
  EXPECT_EQ(driverState.camera.cameraControlShadow, 0);
  EXPECT_EQ(LatchWrites(machine_, kPort).back(), 0x30);
}

INSTANTIATE_TEST_SUITE_P(Replies, FailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(TransactionTest, PacketNotTakenAwaitsNoReply) {
  camera_.Then(TakesOnly(2));
  EXPECT_EQ(CameraTransaction(PktStatus, 4, nullptr, nullptr), ResTxTimeout);
  // The two nibbles taken, the third handed over and never taken: no turnaround.
  EXPECT_EQ(LatchNibbles(machine_, kPort, 0x20), (Nibbles{0xA, 0x5, 0x9}));
}

// Does without the fixture, whose scripted camera would answer the handshake. The bounds are 5 *
// 55 = 275 ms and 8 * 55 = 440 ms.
TEST(Transaction, NoCameraOnThePortTimesOutBeforeTheFirstNibble) {
  RecordingMachine machine;  // every read 0xFF: the handshake line stays high
  UsingMachine use(machine);
  driverState.camera.cameraPort = kPort;
  EXPECT_EQ(CameraTransaction(PktGetVersion, 4, nullptr, nullptr), ResTxTimeout);
  EXPECT_TRUE(LatchNibbles(machine, kPort, 0x20).empty());
  EXPECT_EQ(driverState.camera.cameraControlShadow, 0);
  // More than 5 ticks passed, and not much more.
  EXPECT_GT(machine.milliseconds, 5 * kTick);
  EXPECT_LT(machine.milliseconds, 8 * kTick);
}

TEST_F(TransactionTest, NextTransactionAfterAFailureStartsAfresh) {
  camera_.Then(Says({}));
  camera_.Then(Frame(6, {0x05, 0x10}));
  ASSERT_EQ(CameraTransaction(PktGetVersion, 4, nullptr, nullptr), ResRxTimeout);
  // The number of writes so far is also the index of the second transaction's first write, which
  // must be a fresh start of packet, 0x34.
  const std::size_t before = LatchWrites(machine_, kPort).size();
  VersionReply version{};
  ASSERT_EQ(CameraTransaction(PktGetVersion, 4, nullptr, &version), ResOk);
  EXPECT_EQ(LatchWrites(machine_, kPort)[before], 0x34);
  EXPECT_EQ(camera_.packets.size(), 2u);
  EXPECT_EQ(camera_.packets[1], (Nibbles{0xA, 0x5, 0x6, 0x0}));
  EXPECT_EQ(version.firmwareVersion, 0x510);
}

// The readout engine holds the start bit through its tracking-CCD operations
// (control 4, and 12 with the pixel pulse) and may leave it set or clear it
// again without a packet following: only a nibble handed over under the start
// bit begins one.
void TrackingOperation() {
  CameraLatchWrite(0x30, 4);
  // Two latch writes spelled out in the usual four-step strobe pattern, control 12 and then
  // control 4. The sequence ends at 0x34, so the start bit is still set on return.
  for (const unsigned byte : {0x3C, 0xBC, 0xBC, 0x3C, 0x34, 0xB4, 0xB4, 0x34}) {
    PortOut(kPort, byte);  // a pixel pulse, strobed directly
  }
}

TEST_F(TransactionTest, StartBitOfATrackingOperationBeginsNoPacket) {
  camera_.Then(Frame(6, {0x05, 0x10}));
  TrackingOperation();
  CameraLatchWrite(0x30, 0);  // then an imaging-CCD operation
  VersionReply version{};
  ASSERT_EQ(CameraTransaction(PktGetVersion, 4, nullptr, &version), ResOk);
  EXPECT_EQ(version.firmwareVersion, 0x510);
  EXPECT_EQ(camera_.packets, (std::vector<Nibbles>{{0xA, 0x5, 0x6, 0x0}}));
}

TEST_F(TransactionTest, PacketFollowsAStartBitLeftSetAcrossAClearedRecord) {
  // The latch already stands at 0x34 here, so the start of packet that follows does not change the
  // start bit. The camera has to recognise the packet by its first nibble instead.
  TrackingOperation();
  camera_.ClearRecord();
  camera_.Then(Frame(6, {0x05, 0x10}));
  VersionReply version{};
  ASSERT_EQ(CameraTransaction(PktGetVersion, 4, nullptr, &version), ResOk);
  EXPECT_EQ(version.firmwareVersion, 0x510);
  EXPECT_EQ(camera_.packets, (std::vector<Nibbles>{{0xA, 0x5, 0x6, 0x0}}));
}

// Gives each reply nibble its own delay in milliseconds, matched by position.
Exchange Delayed(Nibbles reply, std::vector<std::uint32_t> delays) {
  Exchange exchange;
  exchange.reply = std::move(reply);
  exchange.replyDelays = std::move(delays);
  return exchange;
}

// Time-outs count ticks without progress: the sender and the frame receiver
// renew their window with every nibble, the acknowledgement has one window
// for both of its nibbles.
TEST_F(TransactionTest, AckSecondNibbleSixTicksLateTimesOut) {
  camera_.Then(Delayed(Ack(), {0, 6 * kTick + 5}));
  // The temporary parameter block lives until the end of the full expression, so its pointer stays
  // valid throughout the call.
  EXPECT_EQ(CameraTransaction(PktSetCooling, 4, Bytes(8, 0).data(), nullptr), ResRxTimeout);
  EXPECT_EQ(camera_.Presented(), 1u);
}

TEST_F(TransactionTest, AckNibblesThreeAndAHalfTicksApartTimeOut) {
  // Each gap of 190 ms would pass alone, but the window is shared: 380 ms crosses at least 6 tick
  // boundaries.
  camera_.Then(Delayed(Ack(), {190, 190}));
  EXPECT_EQ(CameraTransaction(PktSetCooling, 4, Bytes(8, 0).data(), nullptr), ResRxTimeout);
}

TEST_F(TransactionTest, AckWithinFiveTicksSucceeds) {
  // Together 260 ms, which is below the 275 ms of five ticks.
  camera_.Then(Delayed(Ack(), {130, 130}));
  EXPECT_EQ(CameraTransaction(PktSetCooling, 4, Bytes(8, 0).data(), nullptr), ResOk);
}

TEST_F(TransactionTest, FrameNibblesFiveTicksApartSucceed) {
  const Nibbles reply = Frame(3, {0x01, 0x80, 0x90, 0xA0, 0x7F});
  // The 14 nibbles take 14 * 275 = 3850 ms in all, far beyond one window, and succeed only because
  // each nibble renews it.
  camera_.Then(Delayed(reply, std::vector<std::uint32_t>(reply.size(), 5 * kTick)));
  CoolingStatus status{};
  EXPECT_EQ(CameraTransaction(PktCoolingStatus, 4, nullptr, &status), ResOk);
  EXPECT_EQ(status.power, 127);
}

TEST_F(TransactionTest, FrameNibbleSixTicksLateTimesOut) {
  const Nibbles reply = Frame(3, {0x01, 0x80, 0x90, 0xA0, 0x7F});
  std::vector<std::uint32_t> delays(reply.size(), 0);
  // Index 7 is the eighth nibble, the low half of 0x80, so seven have been presented when the wait
  // runs out.
  delays[7] = 6 * kTick + 5;
  camera_.Then(Delayed(reply, delays));
  EXPECT_EQ(CameraTransaction(PktCoolingStatus, 4, nullptr, nullptr), ResRxTimeout);
  EXPECT_EQ(camera_.Presented(), 7u);
}

TEST_F(TransactionTest, PacketNibblesTakenFiveTicksApartSucceed) {
  Exchange exchange = Says(Ack());
  // Applies to the camera's taking of packet nibbles, so this exercises the sender's window and
  // not the receiver's.
  exchange.takeDelay = 5 * kTick;
  camera_.Then(exchange);
  EXPECT_EQ(CameraTransaction(PktSetCooling, 4, Bytes(8, 0).data(), nullptr), ResOk);
}

TEST_F(TransactionTest, PacketNibbleTakenSixTicksLateTimesOut) {
  Exchange exchange = Says(Ack());
  exchange.takeDelay = 6 * kTick + 5;
  camera_.Then(exchange);
  EXPECT_EQ(CameraTransaction(PktSetCooling, 4, Bytes(8, 0).data(), nullptr), ResTxTimeout);
}

struct RelayBeepCase {
  const char* name;
  RelayParams relays;
  Nibbles reply;
  std::int16_t code;
  int beeps;
};

class RelayBeepTest : public TransactionTest,
                      public ::testing::WithParamInterface<RelayBeepCase> {};

// A relay counts as running when its value is not zero, whichever of the four it is, and several
// running relays still give one beep. A refused command gives none, even with all four set.
TEST_P(RelayBeepTest, BeepsOnceAfterTheAckWhenAnyRelayRuns) {
  const RelayBeepCase& c = GetParam();
  camera_.Then(c.reply);
  // The command takes a pointer to non-const data, so it gets a copy and the shared test parameter
  // stays untouched.
  RelayParams relays = c.relays;
  // The command has no argument for the kind, so it is set in the driver's state beforehand.
  driverState.camera.cameraKind = 4;
  EXPECT_EQ(ActivateRelaysCommand(&relays), c.code);
  EXPECT_EQ(camera_.Beeps(), c.beeps);
  if (c.beeps > 0) {
    // The speaker comes on only once the acknowledgement is in.
    std::size_t lastStatusRead = 0;
    std::size_t firstSpeakerWrite = 0;
    for (std::size_t i = 0; i < machine_.log.size(); ++i) {
      const PortAccess& access = machine_.log[i];
      if (access.kind == PortAccess::kIn && access.port == kPort + 1) {
        lastStatusRead = i;
      }
      // Index 0 doubles as "not found yet"; if the speaker port is never written, the comparison
      // below fails. Any write to 0x61 counts, including those DelayMicroseconds makes, so such a
      // delay during the handshake would fail this test too.
      if (access.kind == PortAccess::kOut && access.port == 0x61 && firstSpeakerWrite == 0) {
        firstSpeakerWrite = i;
      }
    }
    EXPECT_GT(firstSpeakerWrite, lastStatusRead);
    EXPECT_EQ(driverState.camera.cameraControlShadow, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Relays, RelayBeepTest,
    ::testing::Values(RelayBeepCase{"AllIdle", {{0, 0, 0, 0}}, Ack(), ResOk, 0},
                      RelayBeepCase{"OneRunning", {{0, 0, 0, 1}}, Ack(), ResOk, 1},
                      RelayBeepCase{"Scaled", {{300, 0, 0, 0}}, Ack(), ResOk, 1},
                      RelayBeepCase{"Refused", {{5, 5, 5, 5}}, Nak(), ResNak, 0}),
    [](const ::testing::TestParamInfo<RelayBeepCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace corva
