// The telescope link's fault matrix. Every command the dispatcher passes to
// the accessory is run with one fault in its exchange: the accessory not
// ready for a nibble, or six ticks late with it, at every nibble of the
// packet and of the answer; a NAK or a CAN in place of the answer; a wrong
// byte at every byte of the answer; a wrong echoed command, length or sum.
// Every cell must end in the code the fault calls for, with the control
// nibble 0, the command latch closed, the link still up and exactly the
// answer's data bytes that arrived whole in the caller's record; then the
// same command, without the fault, must succeed.
//
// The cells are generated from the command table. They share one bench and
// one link, so a cell that leaves the link in a bad state fails the cell
// itself (its repeat does not succeed).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "corva/sim/bench.h"
#include "corva/sim/scope_accessory.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "matrix_faults.h"
#include "recording_machine.h"
#include "scope_commands.h"

namespace corva {
namespace {

using sim::ScopeFault;
using sim::ScopeFaultKind;
using test::Bytes;
using test::Fault;
using test::FaultName;
using test::kSixTicks;
using test::ScopeCommandRow;

constexpr std::uint16_t kBase = 0x378;
// The data length the accessory gives answers of any length in the matrix.
constexpr int kAnyLength = 5;
// What a wrong byte has flipped.
constexpr std::uint8_t kFlip = 0x40;

struct Cell {
  ScopeCommandRow row;  // the exchange's command (for the link: its probe)
  bool link;            // the link command, whose probe meets the fault
  Fault fault;
  int position;  // a nibble: the packet's first, then the answer's; a byte of the answer
  std::string name;
};

// The link command proves the accessory with command 25.
constexpr ScopeCommandRow kProbe = {ScopeCmdProbe, 0, 2};

void PrintTo(const Cell& cell, std::ostream* os) { *os << cell.name; }

bool AnyLength(const ScopeCommandRow& row) { return row.reply == test::kScopeAny; }
// Data bytes of the answer as the matrix has the accessory give it.
int ReplyData(const ScopeCommandRow& row) { return AnyLength(row) ? kAnyLength : row.reply; }
int PacketNibbles(const ScopeCommandRow& row) {
  const test::ScopeCall call(row);
  return 2 * (static_cast<int>(call.payload.size()) + 6);
}
int AnswerBytes(const ScopeCommandRow& row) {
  return row.reply == test::kScopeAck ? 1 : ReplyData(row) + 6;
}

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  std::vector<std::pair<ScopeCommandRow, bool>> exchanges;
  for (const ScopeCommandRow& row : test::kScopeCommands) {
    exchanges.emplace_back(row, false);
  }
  exchanges.emplace_back(kProbe, true);
  for (const auto& [row, link] : exchanges) {
    const int packet = PacketNibbles(row);
    const int answer = 2 * AnswerBytes(row);
    const std::string command = link ? "Link" : "Command" + std::to_string(row.command);
    auto add = [&](Fault fault, int position, const std::string& where) {
      cells.push_back({row, link, fault, position, command + "_" + FaultName(fault) + where});
    };
    for (int position = 0; position < packet + answer; ++position) {
      const std::string where = position < packet ? "_Packet" + std::to_string(position)
                                                  : "_Answer" + std::to_string(position - packet);
      add(Fault::kNotReady, position, where);
      add(Fault::kLate, position, where);
    }
    add(Fault::kNak, 0, "");
    add(Fault::kCan, 0, "");
    for (int byte = 0; byte < AnswerBytes(row); ++byte) {
      add(Fault::kWrongByte, byte, "_Byte" + std::to_string(byte));
    }
    if (row.reply != test::kScopeAck) {
      add(Fault::kEchoedCommand, 0, "");
      add(Fault::kEchoedLength, 0, "");
      add(Fault::kSum, 0, "");
    }
  }
  return cells;
}

ScopeFault FaultFor(const Cell& cell) {
  const int packet = PacketNibbles(cell.row);
  const auto position = static_cast<std::uint32_t>(cell.position);
  const auto answer = static_cast<std::uint32_t>(cell.position - packet);
  switch (cell.fault) {
    case Fault::kNotReady:
      return cell.position < packet ? ScopeFault{ScopeFaultKind::kNotReady, position}
                                    : ScopeFault{ScopeFaultKind::kNotReadyReply, answer};
    case Fault::kLate:
      return cell.position < packet ? ScopeFault{ScopeFaultKind::kLateTake, position, 0, kSixTicks}
                                    : ScopeFault{ScopeFaultKind::kLateNibble, answer, 0, kSixTicks};
    case Fault::kNak:
      return {ScopeFaultKind::kNak};
    case Fault::kCan:
      return {ScopeFaultKind::kCan};
    case Fault::kWrongByte:
      return {ScopeFaultKind::kWrongByte, position, kFlip};
    case Fault::kEchoedCommand:
      return {
          ScopeFaultKind::kWrongCommand, 0,
          static_cast<std::uint32_t>((cell.row.command == 64 ? 0x70 : cell.row.command) ^ kFlip)};
    case Fault::kEchoedLength:
      return {ScopeFaultKind::kWrongLength, 0, static_cast<std::uint32_t>(ReplyData(cell.row) + 1)};
    case Fault::kSum:
      return {ScopeFaultKind::kBadSum};
    case Fault::kWrongNibble:
    case Fault::kEchoedType:
      break;  // the accessory's answers are checked by the byte
  }
  return {};
}

// The code an exchange must end with and the data bytes the caller's record
// must then hold, from the answer the accessory gave (its bytes, then the
// zero nibbles it presents once it has no more to say).
struct Outcome {
  std::int16_t code;
  Bytes stored;
};

Outcome Expected(const Cell& cell, const Bytes& answer) {
  const int packet = PacketNibbles(cell.row);
  auto byteAt = [&](std::size_t i) { return i < answer.size() ? answer[i] : std::uint8_t{0}; };
  auto data = [&](std::size_t count) {
    Bytes bytes;
    for (std::size_t i = 0; i < count; ++i) {
      bytes.push_back(byteAt(4 + i));
    }
    return bytes;
  };
  const bool ack = cell.row.reply == test::kScopeAck;
  switch (cell.fault) {
    case Fault::kNotReady:
    case Fault::kLate: {
      if (cell.position < packet) {
        return {ResTxTimeout, {}};
      }
      // Data bytes arrive whole with their second nibble.
      const int whole = (cell.position - packet) / 2 - 4;
      const int length = ack ? 0 : ReplyData(cell.row);
      return {ResRxTimeout, data(static_cast<std::size_t>(std::clamp(whole, 0, length)))};
    }
    case Fault::kNak:
      return {ResNak, {}};
    case Fault::kCan:
      return {ResCan, {}};
    case Fault::kWrongByte:
    case Fault::kEchoedCommand:
    case Fault::kEchoedLength:
    case Fault::kSum: {
      if (ack || byteAt(0) != 0xA5) {
        return {ResBadReply, {}};
      }
      if (cell.row.command != 64 && byteAt(1) != cell.row.command) {
        return {ResBadReply, {}};
      }
      const std::size_t length = byteAt(2) | (std::size_t{byteAt(3)} << 8);
      if (!AnyLength(cell.row) && length != static_cast<std::size_t>(cell.row.reply)) {
        return {ResBadLength, {}};
      }
      unsigned sum = 0;
      for (std::size_t i = 0; i < 4 + length; ++i) {
        sum += byteAt(i);
      }
      const unsigned received = byteAt(4 + length) | (unsigned{byteAt(5 + length)} << 8);
      return {(sum & 0xFFFF) == received ? std::int16_t{ResOk} : std::int16_t{ResChecksum},
              data(length)};
    }
    case Fault::kWrongNibble:
    case Fault::kEchoedType:
      break;
  }
  return {ResOk, {}};
}

const Bytes kControl0 = {0x30, 0xB0, 0xB0, 0x30};
const Bytes kClose = {0x61, 0xE1, 0xE1, 0x61};  // nibble 1 into the command latch

// One bench with the accessory, linked once, for every cell.
struct Rig {
  Rig() : accessory(bench.Clock()), use(bench) {
    bench.Attach(kBase, accessory);
    const LinkParams params = {2, 0};  // 0x378
    EXPECT_EQ(OrxDrvCommand(ScopeCmdLink, const_cast<LinkParams*>(&params), nullptr), ResOk);
  }
  sim::Bench bench;
  sim::ScopeAccessory accessory;
  test::UsingMachine use;
};

class ScopeMatrix : public ::testing::TestWithParam<Cell> {
 protected:
  static void SetUpTestSuite() { rig_ = std::make_unique<Rig>(); }
  static void TearDownTestSuite() { rig_.reset(); }
  static std::unique_ptr<Rig> rig_;
};

std::unique_ptr<Rig> ScopeMatrix::rig_;

// The command of a cell, with the caller's records it needs.
std::int16_t RunCell(const Cell& cell, test::ScopeCall& call, std::vector<std::uint8_t>& results) {
  if (cell.link) {
    LinkParams params = {2, 0};  // 0x378
    return OrxDrvCommand(ScopeCmdLink, &params, results.data());
  }
  return OrxDrvCommand(cell.row.command, call.Parameters(),
                       cell.row.reply == test::kScopeAck ? nullptr : results.data());
}

TEST_P(ScopeMatrix, EndsInItsCodeWithTheLinkIdleAndTheNextExchangeSucceeds) {
  const Cell& cell = GetParam();
  sim::Bench& bench = rig_->bench;
  sim::ScopeAccessory& accessory = rig_->accessory;
  ASSERT_EQ(driverState.scope.scopeLinkUp, 1);
  test::ScopeCall call(cell.row);
  std::vector<std::uint8_t> results(70000, 0xEE);

  accessory.ClearRecords();
  accessory.SetNextAnyLength(kAnyLength);
  accessory.InjectFault(FaultFor(cell));
  bench.ClearTraffic();
  bench.Record(true);
  const std::uint64_t start = bench.Nanoseconds();
  const std::int16_t code = RunCell(cell, call, results);
  const std::uint64_t took = bench.Nanoseconds() - start;
  bench.Record(false);

  const Bytes answer = accessory.Answers().empty() ? Bytes{} : accessory.Answers().back();
  const Outcome expected = Expected(cell, answer);
  // The link turns every failure of its probe into ResNoScope, keeps the link
  // down and writes no result; the probe's reply is not kept.
  const bool failed = expected.code != ResOk;
  EXPECT_EQ(code, cell.link && failed ? std::int16_t{ResNoScope} : expected.code);
  if (expected.code == ResTxTimeout || expected.code == ResRxTimeout) {
    // Given up on the virtual clock, after more than 5 ticks without progress
    // (the link idles the port for 3 ticks first).
    EXPECT_GT(took, sim::Ticks(cell.link ? 8 : 5));
    EXPECT_LT(took, sim::Ticks(cell.link ? 11 : 8));
  }
  EXPECT_EQ(driverState.scope.scopeControlShadow, 0);
  EXPECT_EQ(accessory.ControlLatch(), 0);
  EXPECT_EQ(accessory.CommandLatch(), 1);
  EXPECT_EQ(driverState.scope.scopeLinkUp, cell.link && failed ? 0 : 1);
  const Bytes writes = bench.Writes(kBase);
  const Bytes last(writes.end() - static_cast<std::ptrdiff_t>(
                                      std::min<std::size_t>(writes.size(), failed ? 8 : 4)),
                   writes.end());
  EXPECT_EQ(last, failed ? test::Concat(kControl0, kClose) : kClose);
  const std::size_t stored = cell.link ? 0 : expected.stored.size();
  EXPECT_TRUE(std::equal(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(stored),
                         expected.stored.begin()));
  EXPECT_EQ(results[stored], 0xEE);

  accessory.ClearFault();
  accessory.SetNextAnyLength(kAnyLength);
  EXPECT_EQ(RunCell(cell, call, results), ResOk);
  EXPECT_EQ(driverState.scope.scopeLinkUp, 1);
  ASSERT_FALSE(accessory.Received().empty());
  EXPECT_TRUE(accessory.Received().back().complete);
  EXPECT_EQ(accessory.Received().back().bytes.size(), call.payload.size() + 6);
  EXPECT_EQ(accessory.Answers().back().size(), static_cast<std::size_t>(AnswerBytes(cell.row)));
}

INSTANTIATE_TEST_SUITE_P(Cells, ScopeMatrix, ::testing::ValuesIn(Cells()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace corva
