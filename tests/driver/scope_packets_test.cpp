#include "scope_packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "driver_state.h"
#include "scope_bench.h"

namespace corva {
namespace {

using sim::ScopeFault;
using sim::ScopeFaultKind;
using test::Bytes;
using test::Concat;
using test::ScopeBench;

// A caller's parameter record for any telescope command: `head` holds the
// fixed bytes (the prefix; for command 64 the start and command bytes), `data`
// the bytes the record points to (command 64: carries inline).
struct Request {
  Bytes head;
  Bytes data;
  std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(2048, 0);

  void* Record(int command) {
    std::uint8_t* record = storage.data();
    const auto count = static_cast<std::uint16_t>(data.size());
    if (command == ScopeCmdBytes) {
      const ScopeBytesParams p = {data.data(), count};
      std::memcpy(record, &p, sizeof p);
    } else if (command == ScopeCmdPrefix4) {
      ScopePrefix4Params p = {{}, data.data(), count};
      std::memcpy(p.prefix, head.data(), sizeof p.prefix);
      std::memcpy(record, &p, sizeof p);
    } else if (command == ScopeCmdPrefix2) {
      ScopePrefix2Params p = {{}, data.data(), count};
      std::memcpy(p.prefix, head.data(), sizeof p.prefix);
      std::memcpy(record, &p, sizeof p);
    } else if (command == ScopeCmdRaw) {
      record[0] = head[0];
      record[1] = head[1];
      record[2] = static_cast<std::uint8_t>(count);
      record[3] = static_cast<std::uint8_t>(count >> 8);
      if (!data.empty()) {
        std::memcpy(record + 4, data.data(), data.size());
      }
    } else if (!head.empty()) {
      std::memcpy(record, head.data(), head.size());
    }
    return record;
  }
};

Bytes Repeat(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

struct PacketExample {
  std::string name;
  int command;
  Bytes head;
  Bytes data;
  Bytes packet;
  std::int16_t result;  // of the exchange with the simulated accessory
};

void PrintTo(const PacketExample& example, std::ostream* os) { *os << example.name; }

class ScopePacketExampleTest : public ScopeBench,
                               public ::testing::WithParamInterface<PacketExample> {};

// The packet in scopeTx byte for byte, and the same bytes as the accessory
// took them off the port.
TEST_P(ScopePacketExampleTest, BuildsAndSendsThePacket) {
  const PacketExample& example = GetParam();
  Request request{example.head, example.data};
  void* record = request.Record(example.command);
  std::uint16_t length = 0;
  ASSERT_EQ(ScopeEncodePacket(static_cast<std::int16_t>(example.command), record, length), ResOk);
  ASSERT_EQ(length, example.packet.size());
  EXPECT_EQ(Bytes(driverState.scope.scopeTx, driverState.scope.scopeTx + length), example.packet);

  LinkUp();
  std::vector<std::uint8_t> results(65536);
  EXPECT_EQ(OrxDrvCommand(example.command, record, results.data()), example.result);
  ASSERT_EQ(accessory.Received().size(), 1u);
  EXPECT_EQ(accessory.Received()[0].bytes, example.packet);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ScopePacketExampleTest,
    ::testing::Values(
        PacketExample{"Probe", 25, {}, {}, {0xA5, 0x19, 0x00, 0x00, 0xBE, 0x00}, ResOk},
        PacketExample{"TwoDataBytes",
                      5,
                      {0x01, 0x02},
                      {},
                      {0xA5, 0x05, 0x02, 0x00, 0x01, 0x02, 0xAF, 0x00},
                      ResOk},
        PacketExample{"SumCarriesIntoItsHighByte",
                      2,
                      Repeat(8, 0xFF),
                      {},
                      Concat({0xA5, 0x02, 0x08, 0x00}, Concat(Repeat(8, 0xFF), {0xA7, 0x08})),
                      ResOk},
        PacketExample{"NoBytesToSend", 17, {}, {}, {0xA5, 0x11, 0x00, 0x00, 0xB6, 0x00}, ResOk},
        PacketExample{
            "FourPrefixBytesThenTheData",
            23,
            {0x01, 0x02, 0x03, 0x04},
            {0x0A, 0x0B, 0x0C},
            {0xA5, 0x17, 0x07, 0x00, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0xEE, 0x00},
            ResOk},
        PacketExample{"TwoPrefixBytesThenTheData",
                      49,
                      {0x10, 0x20},
                      {0x30},
                      {0xA5, 0x31, 0x03, 0x00, 0x10, 0x20, 0x30, 0x39, 0x01},
                      ResOk},
        PacketExample{"RawPacketWithTheCallersHeader",
                      64,
                      {0xA5, 0x77},
                      {0x01, 0x02},
                      {0xA5, 0x77, 0x02, 0x00, 0x01, 0x02, 0x21, 0x01},
                      ResOk},
        // The accessory knows no start byte but 0xA5 and refuses the packet.
        PacketExample{"RawStartByteCountsInTheSum",
                      64,
                      {0x5A, 0x77},
                      {0x01, 0x02},
                      {0x5A, 0x77, 0x02, 0x00, 0x01, 0x02, 0xD6, 0x00},
                      ResNak},
        // 0xA5 + 0x11 + 0xFA + 0x03 + 1018 x 0xFF = 0x3F7B9: the sum keeps 0xF7B9.
        PacketExample{"FullBufferSumKeepsItsLow16Bits",
                      17,
                      {},
                      Repeat(1018, 0xFF),
                      Concat({0xA5, 0x11, 0xFA, 0x03}, Concat(Repeat(1018, 0xFF), {0xB9, 0xF7})),
                      ResOk}),
    [](const auto& test) { return test.param.name; });

TEST(ScopeEncodePacket, RefusesCommandsTheAccessoryDoesNotTake) {
  std::uint8_t record[64] = {};
  for (const int command : {0, -1, 39, 47, 57, 63, 65, 80, 0x7FFF, -32768}) {
    std::uint16_t length = 0xBEEF;
    EXPECT_EQ(ScopeEncodePacket(static_cast<std::int16_t>(command), record, length), ResBadCommand)
        << command;
    EXPECT_EQ(length, 0xBEEF);
  }
}

struct OversizeCase {
  int command;
  std::size_t fits;  // the largest count (command 64: length) that fits scopeTx
};

void PrintTo(const OversizeCase& c, std::ostream* os) { *os << "command " << c.command; }

class ScopeOversizeTest : public ::testing::TestWithParam<OversizeCase> {};

// A packet must fit scopeTx: one byte more is refused before anything is built.
TEST_P(ScopeOversizeTest, RefusesAPacketOneByteLongerThanTheBuffer) {
  const auto command = static_cast<std::int16_t>(GetParam().command);
  Request request{{0x01, 0x02, 0x03, 0x04}, Repeat(GetParam().fits, 0x42)};
  std::uint16_t length = 0;
  EXPECT_EQ(ScopeEncodePacket(command, request.Record(command), length), ResOk);
  EXPECT_EQ(length, 1024);

  std::memset(driverState.scope.scopeTx, 0xEE, sizeof driverState.scope.scopeTx);
  request.data.push_back(0x42);
  EXPECT_EQ(ScopeEncodePacket(command, request.Record(command), length), ResBadParameter);
  EXPECT_EQ(Bytes(driverState.scope.scopeTx, driverState.scope.scopeTx + kScopeTxSize),
            Repeat(kScopeTxSize, 0xEE));
  EXPECT_EQ(ScopeCheckRequest(command, request.Record(command), nullptr), ResBadParameter);
}

INSTANTIATE_TEST_SUITE_P(Commands, ScopeOversizeTest,
                         ::testing::Values(OversizeCase{17, 1018}, OversizeCase{23, 1014},
                                           OversizeCase{49, 1016}, OversizeCase{64, 1018}),
                         [](const auto& test) {
                           return "Command" + std::to_string(test.param.command);
                         });

TEST(ScopeEncodePacket, RefusesACountTooLargeFor16BitsInsteadOfWrappingIt) {
  const Bytes many(65535 - 1, 0x11);
  ScopePrefix4Params params = {{1, 2, 3, 4}, many.data(), 65534};  // length field would be 2
  std::uint16_t length = 0;
  EXPECT_EQ(ScopeEncodePacket(ScopeCmdPrefix4, &params, length), ResBadParameter);
}

class ScopeExchangeTest : public ScopeBench {
 protected:
  void SetUp() override { LinkUp(); }
};

// Command 3 (no data, acknowledged): the whole exchange, latch by latch.
TEST_F(ScopeExchangeTest, AcknowledgedCommandGoesOutNibbleByNibble) {
  EXPECT_EQ(OrxDrvCommand(3, nullptr, nullptr), ResOk);
  const Bytes expected = {
      0x60,                                            // command latch: nibble 0
      0x2A, 0x37, 0x25, 0x32,                          // A5: the first nibble with bit 2
      0x20, 0x33, 0x23, 0x32,                          // 03
      0x20, 0x33, 0x20, 0x32, 0x20, 0x33, 0x20, 0x32,  // length 0000
      0x2A, 0x33, 0x28, 0x32, 0x20, 0x33, 0x20, 0x32,  // sum A8 00
      0x20, 0x31,                                      // turnaround: sending bit clear
      0x31, 0x30,                                      // high nibble, acknowledged
      0x30,                                            // low nibble, not acknowledged
      0x61,                                            // command latch: nibble 1
  };
  EXPECT_EQ(Latches(), expected);
  EXPECT_EQ(driverState.scope.scopeControlShadow, 0);
  EXPECT_EQ(accessory.Answers(), (std::vector<Bytes>{{0x06}}));
}

// Every nibble of a reply but the very last is acknowledged, so the
// handshake bit ends at 0, where the accessory's line is.
TEST_F(ScopeExchangeTest, ReplyFrameAcknowledgesEveryNibbleButTheLast) {
  std::uint8_t results[2] = {};
  EXPECT_EQ(OrxDrvCommand(4, nullptr, results), ResOk);
  const Bytes latches = Latches();
  Bytes expected = {0x20, 0x31};
  for (int nibble = 1; nibble <= 16; ++nibble) {
    expected.push_back(static_cast<std::uint8_t>(0x30 | (nibble & 1)));  // strobed again
    if (nibble < 16) {
      expected.push_back(static_cast<std::uint8_t>(0x30 | ((nibble + 1) & 1)));  // acknowledged
    }
  }
  expected.push_back(0x61);
  ASSERT_GE(latches.size(), expected.size());
  EXPECT_EQ(Bytes(latches.end() - static_cast<std::ptrdiff_t>(expected.size()), latches.end()),
            expected);
  const Bytes& answer = accessory.Answers().at(0);
  EXPECT_EQ(Bytes(results, results + 2), Bytes(answer.begin() + 4, answer.begin() + 6));
}

TEST_F(ScopeExchangeTest, EmptyReplyStoresNothingAndEndsAfterItsSum) {
  accessory.SetNextAnyLength(0);
  std::uint8_t results[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(OrxDrvCommand(21, nullptr, results), ResOk);
  EXPECT_EQ(Bytes(results, results + 4), Repeat(4, 0xEE));
  EXPECT_EQ(accessory.Answers().at(0), (Bytes{0xA5, 0x15, 0x00, 0x00, 0xBA, 0x00}));
}

// The accessory refuses a packet whose sum does not add up.
TEST_F(ScopeExchangeTest, AccessoryRefusesAPacketWithAWrongSum) {
  std::uint16_t length = 0;
  ASSERT_EQ(ScopeEncodePacket(3, nullptr, length), ResOk);
  driverState.scope.scopeTx[4] ^= 1;
  ASSERT_EQ(ScopeSendPacket(length), ResOk);
  EXPECT_EQ(ScopeReceiveReply(3, nullptr), ResNak);
  ASSERT_EQ(accessory.Received().size(), 1u);
  EXPECT_FALSE(accessory.Received()[0].sumOk);
}

// A wait gives up once more than 5 ticks have passed: after 275 to 330 ms.
TEST_F(ScopeExchangeTest, SendGivesUpAfterMoreThanFiveTicks) {
  accessory.InjectFault({ScopeFaultKind::kNotReady, 3});
  EXPECT_EQ(OrxDrvCommand(3, nullptr, nullptr), ResTxTimeout);
  // From the toggle that the accessory left unanswered to the reset of the
  // control nibble.
  const auto& log = bench.Traffic();
  std::size_t reset = log.size();
  for (std::size_t i = 0; i + 3 < log.size(); ++i) {
    if (log[i].kind == sim::PortEvent::kOut && log[i].port == kBase && log[i].value == 0x30 &&
        log[i + 1].value == 0xB0) {
      reset = i;
    }
  }
  ASSERT_LT(reset, log.size());
  std::size_t toggle = reset;
  while (log[toggle - 1].kind != sim::PortEvent::kOut) {
    --toggle;
  }
  const double waited = static_cast<double>(log[reset].time - log[toggle - 1].time) / 1e6;
  EXPECT_GT(waited, 275.0);
  EXPECT_LE(waited, 331.0);
  // The accessory took three nibbles (A, 5, 0) of a packet that never ended;
  // the fourth went out and was left unanswered.
  ASSERT_EQ(accessory.Received().size(), 1u);
  EXPECT_FALSE(accessory.Received()[0].complete);
  EXPECT_EQ(accessory.Received()[0].bytes, (Bytes{0xA5, 0x00}));
  const Bytes latches = Latches();
  EXPECT_EQ(std::count_if(latches.begin(), latches.end(),
                          [](std::uint8_t latch) { return (latch & 0x70) == 0x20; }),
            4);
}

struct TimingCase {
  std::string name;
  int command;
  ScopeFault fault;
  std::uint64_t responseDelay;  // nanoseconds per nibble
  std::int16_t result;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class ScopeTimingTest : public ScopeExchangeTest,
                        public ::testing::WithParamInterface<TimingCase> {};

// Time-outs run per nibble while sending, per byte while receiving: both
// nibbles of a received byte share one.
TEST_P(ScopeTimingTest, TimesOutOnlyPastTheWaitOfItsStep) {
  accessory.InjectFault(GetParam().fault);
  accessory.SetResponseDelay(GetParam().responseDelay);
  std::uint8_t results[64] = {};
  EXPECT_EQ(OrxDrvCommand(GetParam().command, nullptr, results), GetParam().result);
  ASSERT_EQ(accessory.Received().size(), GetParam().result == ResTxTimeout ? 0u : 1u);
  EXPECT_TRUE(accessory.Received()[0].complete || GetParam().result == ResTxTimeout);
}

constexpr std::uint64_t kMs = 1000000;

INSTANTIATE_TEST_SUITE_P(
    Waits, ScopeTimingTest,
    ::testing::Values(
        TimingCase{"SlowAccessoryWithinEveryWait", 1, {}, 130 * kMs, ResOk},
        // Every nibble of the packet is taken in time, but the two nibbles of
        // the acknowledgement take longer than one wait together.
        TimingCase{"TakesEveryNibbleJustInTime", 3, {}, 270 * kMs, ResRxTimeout},
        TimingCase{"TakesANibbleTooLate", 3, {}, 335 * kMs, ResTxTimeout},
        TimingCase{
            "ReplyByteJustInTime", 1, {ScopeFaultKind::kLateByte, 5, 0, 130 * kMs}, 0, ResOk},
        TimingCase{"ReplyByteWhoseNibblesTogetherAreLate",
                   1,
                   {ScopeFaultKind::kLateByte, 5, 0, 170 * kMs},
                   0,
                   ResRxTimeout},
        TimingCase{"AcknowledgementWhoseNibblesTogetherAreLate",
                   3,
                   {ScopeFaultKind::kLateByte, 0, 0, 170 * kMs},
                   0,
                   ResRxTimeout}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace corva
