// The camera link's fault matrix. Every camera command that talks to the
// microcontroller is run with one fault in one of its exchanges: the camera
// not ready for a nibble, or six ticks late with it, at every nibble of the
// exchange in both directions; a NAK, a CAN or another byte in place of the
// reply; a wrong start nibble; a wrong echoed type or length. Every cell must
// end in the code the fault calls for, with the control nibble 0 and the
// caller's record as the command leaves it after a failure; then the same
// command, without the fault, must succeed.
//
// The cells are generated from the commands' exchanges. Each kind shares one
// bench and one link across its cells, so a cell that leaves the driver or
// the camera in a bad state fails the cell itself (its repeat does not
// succeed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_session.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "matrix_faults.h"

namespace corva {
namespace {

using sim::LinkFault;
using test::Fault;
using test::FaultName;
using test::kSixTicks;

bool IsDual(int kind) { return kind != KindLumio && kind != KindCorvaP; }

// One exchange of a command: the packet's type and nibble count, and the
// reply's nibble count (2: an acknowledgement; more: a data frame).
struct Exchange {
  std::uint8_t type;
  int packetNibbles;
  int replyNibbles;
  bool Frame() const { return replyNibbles > 2; }
};

// What a command works with during one cell.
struct Call {
  test::BenchSession& session;
  std::vector<std::uint8_t> params;
  std::vector<std::uint8_t> results;
  DriverState before;          // the driver state as the cell began
  std::uint64_t rowTransfers;  // of the CCD the exposure commands work on, as the cell began

  template <typename Record>
  Record& Params() {
    params.resize(sizeof(Record));
    return *reinterpret_cast<Record*>(params.data());
  }
  template <typename Record>
  Record& Results(std::uint8_t fill) {
    results.assign(sizeof(Record), fill);
    return *reinterpret_cast<Record*>(results.data());
  }
  template <typename Record>
  const Record& Result() const {
    return *reinterpret_cast<const Record*>(results.data());
  }
};

struct Command {
  std::string name = {};
  bool dual = true;  // runs on the dual-CCD kinds
  bool single = true;
  std::function<std::vector<Exchange>(int kind)> exchanges = {};
  std::vector<int> faulted = {};  // the exchanges that get faults; empty: every one
  std::function<void(Call&)> prepare = [](Call&) {};
  bool prepareAgain = false;  // the clean run after the failure needs it as well
  std::function<std::int16_t(Call&)> run = {};
  // The command's own result for a failed exchange's code.
  std::function<std::int16_t(std::int16_t)> result = [](std::int16_t code) { return code; };
  // After the failure of exchange `exchange`.
  std::function<void(Call&, int exchange)> check = [](Call&, int) {};
  std::function<void(Call&)> cleanup = [](Call&) {};
};

int StatusNibbles(int kind) { return IsDual(kind) ? 10 : 8; }

// The 32 reads of the EEPROM, one byte each.
std::vector<Exchange> Eeprom() { return std::vector<Exchange>(32, Exchange{7, 8, 6}); }

int ExposedCcd(int kind) { return IsDual(kind) ? 1 : 0; }

std::int16_t Run(Call& call, int command) {
  return DuzUruCommand(command, call.params.empty() ? nullptr : call.params.data(),
                       call.results.empty() ? nullptr : call.results.data());
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = [] {
    std::vector<Command> c;
    c.push_back({
        .name = "CoolingStatus",
        .exchanges =
            [](int) {
              return std::vector<Exchange>{{3, 4, 14}};
            },
        .run =
            [](Call& call) {
              call.Results<CoolingStatus>(0xEE);
              return Run(call, CmdCoolingStatus);
            },
        .check =
            [](Call& call, int) {
              EXPECT_EQ(std::count(call.results.begin(), call.results.end(), 0), 10);
            },
    });
    c.push_back({
        .name = "SetCooling",
        .exchanges =
            [](int) {
              return std::vector<Exchange>{{3, 4, 14}, {2, 10, 2}};
            },
        .run =
            [](Call& call) {
              call.Params<CoolingParams>() = {1, 0x800};
              return Run(call, CmdSetCooling);
            },
    });
    c.push_back({
        .name = "Relays",
        .exchanges =
            [](int) {
              return std::vector<Exchange>{{4, 14, 2}};
            },
        .run =
            [](Call& call) {
              call.Params<RelayParams>() = {{300, 0, 0, 0}};
              return Run(call, CmdActivateRelays);
            },
        .check =
            [](Call& call, int) {
              // Scaled in place on the way out, and no beep without the ACK.
              EXPECT_EQ(call.Params<RelayParams>().relayTimes[0], 18);
            },
    });
    c.push_back({
        .name = "Pulses",
        .exchanges =
            [](int) {
              return std::vector<Exchange>{{5, 14, 2}};
            },
        .run =
            [](Call& call) {
              call.Params<PulseParams>() = {10, 100, 200};
              return Run(call, CmdPulses);
            },
        .check = [](Call& call, int) { EXPECT_EQ(call.Params<PulseParams>().pulseWidth, 91); },
    });
    c.push_back({
        .name = "ControlOutputs",
        .exchanges =
            [](int) {
              return std::vector<Exchange>{{8, 6, 2}};
            },
        .run =
            [](Call& call) {
              // The fan always changes, so a stored record would show.
              call.Params<OutputsParams>() = {
                  static_cast<std::uint16_t>(call.before.exposure.outputs.fan ^ 1), 2, 1};
              return Run(call, CmdControlOutputs);
            },
        .check =
            [](Call& call, int) {
              EXPECT_EQ(driverState.exposure.outputs.fan, call.before.exposure.outputs.fan);
              EXPECT_EQ(driverState.exposure.outputs.shutter, call.before.exposure.outputs.shutter);
              EXPECT_EQ(driverState.exposure.outputs.led, call.before.exposure.outputs.led);
            },
    });
    c.push_back({
        .name = "AuxSend",
        .exchanges =
            [](int) {
              return std::vector<Exchange>{{11, 10, 6}};
            },
        .run =
            [](Call& call) {
              call.params = {2, 0, 0x12, 0x34};
              call.Results<AuxCountResult>(0xEE);
              return Run(call, CmdAuxSend);
            },
        .check =
            [](Call& call, int) {
              EXPECT_EQ(call.results, (std::vector<std::uint8_t>{0xEE, 0xEE}));
            },
    });
    c.push_back({
        .name = "AuxStatus",
        .exchanges =
            [](int kind) {
              return std::vector<Exchange>{{9, 4, StatusNibbles(kind)}};
            },
        .run =
            [](Call& call) {
              call.Results<AuxStatusResult>(0xEE);
              return Run(call, CmdAuxStatus);
            },
        .check =
            [](Call& call, int) {
              EXPECT_EQ(call.results, (std::vector<std::uint8_t>{0xEE, 0xEE}));
            },
    });
    c.push_back({
        .name = "AuxPosition",
        .exchanges =
            [](int) {
              return std::vector<Exchange>{{11, 24, 6}};
            },
        .run =
            [](Call& call) {
              call.Params<AuxPositionParams>() = {1, 2};
              return Run(call, CmdAuxPosition);
            },
    });
    c.push_back({
        .name = "AuxMode",
        .exchanges =
            [](int) {
              return std::vector<Exchange>{{11, 18, 6}};
            },
        .run =
            [](Call& call) {
              call.Params<AuxModeParams>() = {0};
              return Run(call, CmdAuxMode);
            },
    });
    // The exposure status word of a CCD that exposes.
    c.push_back({
        .name = "QueryExposure",
        .exchanges =
            [](int kind) {
              return std::vector<Exchange>{{9, 4, StatusNibbles(kind)}};
            },
        .prepare =
            [](Call& call) {
              const int kind = call.session.head.Kind();
              ASSERT_EQ(call.session.Start(static_cast<std::uint16_t>(ExposedCcd(kind)), 100),
                        ResOk);
            },
        .run =
            [](Call& call) {
              call.Params<QueryParams>() = {CmdStartExposure};
              call.Results<QueryResult>(0xEE);
              return Run(call, CmdQueryStatus);
            },
        .check =
            [](Call& call, int) {
              // Composed again from the states, which the failure left alone.
              const int ccd = ExposedCcd(call.session.head.Kind());
              EXPECT_EQ(driverState.exposure.ccdState[ccd], 2);
              EXPECT_EQ(call.Result<QueryResult>().status, ccd == 1 ? 0x0008 : 0x0002);
              EXPECT_EQ(driverState.exposure.commandStatus[CmdStartExposure],
                        ccd == 1 ? 0x0008 : 0x0002);
            },
        .cleanup =
            [](Call& call) {
              const bool dual = IsDual(call.session.head.Kind());
              EXPECT_EQ(call.session.End(dual ? 0x8001 : 0), ResOk);
            },
    });
    // A deferred start fires in the query that finds the hold flag clear.
    c.push_back({
        .name = "QueryDeferredStart",
        .single = false,
        .exchanges =
            [](int) {
              return std::vector<Exchange>{{9, 4, 10}, {0, 12, 2}, {9, 4, 10}};
            },
        .prepare = [](Call& call) { ASSERT_EQ(call.session.Start(1, 0x80000000u | 5), ResOk); },
        .prepareAgain = true,
        .run =
            [](Call& call) {
              call.Params<QueryParams>() = {CmdStartExposure};
              call.Results<QueryResult>(0xEE);
              return Run(call, CmdQueryStatus);
            },
        .check =
            [](Call& call, int exchange) {
              // A failed status exchange keeps the start waiting; once its packet
              // has been tried the start is no longer deferred, and a start whose
              // status check failed leaves the CCD exposing.
              const ExposureFields& exposure = driverState.exposure;
              EXPECT_EQ(exposure.deferredStart, exchange == 0 ? 1 : 0);
              EXPECT_EQ(exposure.ccdState[1], exchange == 2 ? 2 : 0);
              const std::uint16_t word = exchange == 0 ? 0x8000 : exchange == 2 ? 0x0008 : 0;
              EXPECT_EQ(call.Result<QueryResult>().status, word);
              EXPECT_EQ(static_cast<std::uint16_t>(exposure.commandStatus[CmdStartExposure]), word);
            },
        .cleanup = [](Call& call) { EXPECT_EQ(call.session.End(0x8001), ResOk); },
    });
    c.push_back({
        .name = "QueryOutputs",
        .exchanges =
            [](int kind) {
              return std::vector<Exchange>{{9, 4, StatusNibbles(kind)}};
            },
        .run =
            [](Call& call) {
              call.Params<QueryParams>() = {CmdControlOutputs};
              call.Results<QueryResult>(0xEE);
              return Run(call, CmdQueryStatus);
            },
        .check =
            [](Call& call, int) {
              // The stored word, as the last successful query left it.
              const std::int16_t stored = call.before.exposure.commandStatus[CmdControlOutputs];
              EXPECT_EQ(driverState.exposure.commandStatus[CmdControlOutputs], stored);
              EXPECT_EQ(call.Result<QueryResult>().status, static_cast<std::uint16_t>(stored));
            },
    });
    c.push_back({
        .name = "CcdInfo",
        .exchanges =
            [](int) {
              return std::vector<Exchange>{{6, 4, 8}};
            },
        .run =
            [](Call& call) {
              call.Params<CcdInfoParams>() = {0};
              call.Results<CcdInfo>(0xEE);
              return Run(call, CmdCcdInfo);
            },
        .check =
            [](Call& call, int) {
              EXPECT_EQ(std::count(call.results.begin(), call.results.end(), 0),
                        static_cast<std::ptrdiff_t>(sizeof(CcdInfo)));
            },
    });
    c.push_back({
        .name = "CcdInfoEeprom",
        .single = false,
        .exchanges = [](int) { return Eeprom(); },
        .faulted = {0, 31},
        .run =
            [](Call& call) {
              call.Params<CcdInfoParams>() = {2};
              call.Results<EepromInfo>(0xEE);
              return Run(call, CmdCcdInfo);
            },
        .check =
            [](Call& call, int) {
              const EepromInfo& info = call.Result<EepromInfo>();
              EXPECT_EQ(info.eepromByte5, 0);
              for (const std::uint16_t word : info.eepromWords) {
                EXPECT_EQ(word, 0);
              }
              EXPECT_EQ(info.eepromByte4, 1);
              EXPECT_STREQ(info.serialText, "-");
              EXPECT_EQ(std::memcmp(driverState.camera.eeprom, call.before.camera.eeprom, 32), 0);
            },
    });
    c.push_back({
        .name = "CcdInfoStatusCodes",
        .dual = false,
        .exchanges =
            [](int kind) {
              return std::vector<Exchange>{{9, 4, StatusNibbles(kind)}};
            },
        .run =
            [](Call& call) {
              call.Params<CcdInfoParams>() = {3};
              call.Results<StatusCodes>(0xEE);
              return Run(call, CmdCcdInfo);
            },
        .check = [](Call& call,
                    int) { EXPECT_EQ(call.results, (std::vector<std::uint8_t>(4, 0))); },
    });
    // The dual-CCD kinds start their tracking CCD, whose clear is the shorter.
    c.push_back({
        .name = "StartExposure",
        .exchanges =
            [](int kind) {
              return IsDual(kind) ? std::vector<Exchange>{{8, 6, 2}, {0, 12, 2}, {9, 4, 10}}
                                  : std::vector<Exchange>{{0, 12, 2}};
            },
        .run =
            [](Call& call) {
              const auto ccd = static_cast<std::uint16_t>(ExposedCcd(call.session.head.Kind()));
              call.Params<StartParams>() = {ccd, 5, 0, 0};
              return Run(call, CmdStartExposure);
            },
        .check =
            [](Call& call, int exchange) {
              const int kind = call.session.head.Kind();
              const bool dual = IsDual(kind);
              if (dual && exchange == 0) {
                // The outputs are changed before their exchange; nothing is cleared.
                EXPECT_EQ(driverState.exposure.outputs.led, 3);
                EXPECT_EQ(call.session.head.Counters(1).rowTransfers, call.rowTransfers);
              }
              // A start that the camera did not accept leaves the CCD idle; one
              // whose status check failed leaves it exposing.
              EXPECT_EQ(driverState.exposure.ccdState[ExposedCcd(kind)],
                        dual && exchange == 2 ? 2 : 0);
            },
        .cleanup =
            [](Call& call) {
              const bool dual = IsDual(call.session.head.Kind());
              EXPECT_EQ(call.session.End(dual ? 0x8001 : 0), ResOk);
            },
    });
    c.push_back({
        .name = "EndExposure",
        .exchanges =
            [](int kind) {
              return IsDual(kind) ? std::vector<Exchange>{{1, 6, 2}, {8, 6, 2}}
                                  : std::vector<Exchange>{{1, 4, 2}};
            },
        .prepare =
            [](Call& call) {
              const bool dual = IsDual(call.session.head.Kind());
              ASSERT_EQ(call.session.Start(dual ? 1 : 0, 5), ResOk);
            },
        .run =
            [](Call& call) {
              const bool dual = IsDual(call.session.head.Kind());
              call.Params<EndParams>() = {static_cast<std::uint16_t>(dual ? 0x8001 : 0)};
              return Run(call, CmdEndExposure);
            },
        .check =
            [](Call& call, int) {
              EXPECT_EQ(driverState.exposure.ccdState[ExposedCcd(call.session.head.Kind())], 2);
            },
        .cleanup =
            [](Call& call) {
              const bool dual = IsDual(call.session.head.Kind());
              EXPECT_EQ(call.session.End(dual ? 0x8001 : 0), ResOk);
            },
    });
    c.push_back({
        .name = "Link",
        .exchanges =
            [](int kind) {
              std::vector<Exchange> exchanges{{6, 4, 8}};
              if (IsDual(kind)) {
                const std::vector<Exchange> reads = Eeprom();
                exchanges.insert(exchanges.end(), reads.begin(), reads.end());
              }
              return exchanges;
            },
        .faulted = {0, 1, 32},
        .run =
            [](Call& call) {
              call.Params<LinkParams>() = {0, test::BenchSession::kPort};
              call.Results<LinkResult>(0xEE);
              return Run(call, CmdLink);
            },
        .result = [](std::int16_t) { return static_cast<std::int16_t>(ResNoCamera); },
        .check =
            [](Call& call, int exchange) {
              EXPECT_EQ(driverState.camera.linkUp, 0);
              EXPECT_EQ(driverState.camera.cameraKind, call.before.camera.cameraKind);
              EXPECT_EQ(call.results, (std::vector<std::uint8_t>{0xEE, 0xEE}));
              if (exchange > 0) {
                EXPECT_EQ(driverState.camera.maxCcd, 1);
              }
            },
    });
    return c;
  }();
  return commands;
}

struct Cell {
  int kind;
  int command;   // index into Commands()
  int exchange;  // index into the command's exchanges
  Fault fault;
  int position;  // nibble of the exchange: the packet's first, then the reply's
  std::string name;
};

void PrintTo(const Cell& cell, std::ostream* os) { *os << cell.name; }

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  for (const int kind : {KindCorvaA, KindCorvaB, KindLumio, KindCorvaP}) {
    for (std::size_t c = 0; c < Commands().size(); ++c) {
      const Command& command = Commands()[c];
      if (!(IsDual(kind) ? command.dual : command.single)) {
        continue;
      }
      const std::vector<Exchange> exchanges = command.exchanges(kind);
      for (std::size_t e = 0; e < exchanges.size(); ++e) {
        const auto& only = command.faulted;
        const int exchange = static_cast<int>(e);
        if (!only.empty() && std::find(only.begin(), only.end(), exchange) == only.end()) {
          continue;
        }
        const Exchange& x = exchanges[e];
        const std::string prefix = "Kind" + std::to_string(kind) + "_" + command.name + "_" +
                                   std::to_string(exchange) + "_";
        auto add = [&](Fault fault, int position) {
          std::string where = position < x.packetNibbles
                                  ? "Packet" + std::to_string(position)
                                  : "Reply" + std::to_string(position - x.packetNibbles);
          cells.push_back({kind, static_cast<int>(c), exchange, fault, position,
                           prefix + FaultName(fault) + "_" + where});
        };
        for (int position = 0; position < x.packetNibbles + x.replyNibbles; ++position) {
          add(Fault::kNotReady, position);
          add(Fault::kLate, position);
        }
        add(Fault::kNak, x.packetNibbles);
        add(Fault::kCan, x.packetNibbles);
        add(Fault::kWrongByte, x.packetNibbles);
        add(Fault::kWrongNibble, x.packetNibbles);
        add(Fault::kWrongNibble, x.packetNibbles + 1);
        if (x.Frame()) {
          add(Fault::kEchoedType, x.packetNibbles + 2);
          add(Fault::kEchoedLength, x.packetNibbles + 3);
        }
      }
    }
  }
  return cells;
}

// The fault on the camera's side, and the code the exchange must end with.
LinkFault FaultFor(const Cell& cell, const Exchange& x) {
  const int reply = cell.position - x.packetNibbles;
  const bool inPacket = reply < 0;
  switch (cell.fault) {
    case Fault::kNotReady:
      return inPacket ? LinkFault::StallAt(cell.position) : LinkFault::SilentAt(reply);
    case Fault::kLate:
      return inPacket ? LinkFault::LatePacket(kSixTicks, cell.position)
                      : LinkFault::LateReply(kSixTicks, reply);
    case Fault::kNak:
      return LinkFault::Nak();
    case Fault::kCan:
      return LinkFault::Can();
    case Fault::kWrongByte:
      return LinkFault::ReplyByte(0x2B);
    case Fault::kWrongNibble:
      // ACK 0 6 becomes 4 6 or 0 2; a frame's A 5 becomes E 5 or A 1.
      return LinkFault::WrongNibble(
          reply, x.Frame() ? (reply == 0 ? 0xE : 0x1) : (reply == 0 ? 0x4 : 0x2));
    case Fault::kEchoedType:
      return LinkFault::WrongType(static_cast<std::uint8_t>(x.type ^ 4));
    case Fault::kEchoedLength:
      return LinkFault::WrongLength(static_cast<std::uint8_t>(((x.replyNibbles - 4) / 2) ^ 4));
    case Fault::kEchoedCommand:
    case Fault::kSum:
      break;  // the camera's replies name no command and carry no sum
  }
  return {};
}

std::int16_t CodeFor(const Cell& cell, const Exchange& x) {
  switch (cell.fault) {
    case Fault::kNotReady:
    case Fault::kLate:
      return cell.position < x.packetNibbles ? ResTxTimeout : ResRxTimeout;
    case Fault::kNak:
      return ResNak;
    case Fault::kCan:
      return ResCan;
    case Fault::kWrongByte:
    case Fault::kWrongNibble:
    case Fault::kEchoedType:
      return ResBadReply;
    case Fault::kEchoedLength:
      return ResBadLength;
    case Fault::kEchoedCommand:
    case Fault::kSum:
      break;
  }
  return ResOk;
}

class LinkMatrix : public ::testing::TestWithParam<Cell> {
 protected:
  static void TearDownTestSuite() { test::DropSharedSession(); }
};

TEST_P(LinkMatrix, EndsInItsCodeWithTheLinkIdleAndTheNextExchangeSucceeds) {
  const Cell& cell = GetParam();
  const Command& command = Commands()[static_cast<std::size_t>(cell.command)];
  const Exchange x = command.exchanges(cell.kind)[static_cast<std::size_t>(cell.exchange)];
  test::BenchSession& session = test::SharedSession(cell.kind);
  sim::CameraHead& head = session.head;
  ASSERT_EQ(driverState.camera.linkUp, 1);

  Call call{session, {}, {}, driverState, 0};
  command.prepare(call);
  head.ClearFaults();
  head.ClearPackets();
  call.before = driverState;
  call.rowTransfers = head.Counters(ExposedCcd(cell.kind)).rowTransfers;
  const std::size_t beeps = session.bench.BeepCount();
  head.InjectFault(FaultFor(cell, x).After(cell.exchange));

  const std::uint64_t start = session.bench.Nanoseconds();
  EXPECT_EQ(command.run(call), command.result(CodeFor(cell, x)));
  if (cell.fault == Fault::kNotReady || cell.fault == Fault::kLate) {
    // Given up on the virtual clock, after more than 5 ticks without progress.
    EXPECT_GT(session.bench.Nanoseconds() - start, sim::Ticks(5));
  }
  EXPECT_EQ(driverState.camera.cameraControlShadow, 0);
  EXPECT_EQ(head.LatchNibble(0x30), 0);
  EXPECT_EQ(driverState.camera.busy, 0);
  // The fault met its exchange, and the command went no further. (A packet
  // left unfinished by a late nibble is not one the camera keeps.)
  const auto& packets = head.Packets();
  const bool unfinished = cell.fault == Fault::kLate && cell.position < x.packetNibbles - 1;
  EXPECT_EQ(packets.size(), static_cast<std::size_t>(cell.exchange) + (unfinished ? 0 : 1));
  EXPECT_TRUE(unfinished || (!packets.empty() && packets.back().faulted));
  EXPECT_EQ(session.bench.BeepCount(), beeps);
  command.check(call, cell.exchange);
  head.ClearFaults();
  command.cleanup(call);

  // The next exchange: the same command, with the exchanges declared for it.
  if (command.prepareAgain) {
    command.prepare(call);
  }
  head.ClearPackets();
  call.before = driverState;
  EXPECT_EQ(command.run(call), ResOk);
  const std::vector<Exchange> exchanges = command.exchanges(cell.kind);
  ASSERT_EQ(head.Packets().size(), exchanges.size());
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const sim::PacketRecord& p = head.Packets()[i];
    EXPECT_EQ(p.type, exchanges[i].type) << "exchange " << i;
    EXPECT_EQ(4 + 2 * static_cast<int>(p.data.size()), exchanges[i].packetNibbles)
        << "exchange " << i;
    EXPECT_EQ(static_cast<int>(p.reply.size()), exchanges[i].replyNibbles) << "exchange " << i;
  }
  command.cleanup(call);
}

INSTANTIATE_TEST_SUITE_P(Cells, LinkMatrix, ::testing::ValuesIn(Cells()), test::CaseName<Cell>);

}  // namespace
}  // namespace corva
