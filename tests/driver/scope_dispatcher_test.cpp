/*
 * Sends scope commands through OrxDrvCommand to a simulated accessory on a parallel port and
 * checks both ends: the return code and the caller's records, and the port writes and packets that
 * reached the accessory. The chosen port and the link state stay in driverState.scope between
 * calls, so a test either links first with LinkUp or works unlinked on purpose. Linking idles the
 * port and sends a probe packet; on a linked port a command that passes the guards writes nibble 0
 * to the command latch, does its work and ends with nibble 1. The tests run from refusals and
 * linking through the whole command table to injected faults. Forget empties the recorded traffic,
 * so that a later check sees one call alone.
 */
#include "scope_dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "driver_state.h"
#include "scope_bench.h"
#include "scope_commands.h"

namespace corva {
namespace {

using sim::ScopeFault;
using sim::ScopeFaultKind;
using test::Bytes;
using test::Concat;
using test::ScopeBench;

// One nibble takes four data writes: the value, the value with bit 7 set twice, and the value
// again. The low four bits are the nibble and the bits above select the latch: 0x60 is the command
// latch, 0x30 the control latch and 0x20 the data latch.
const Bytes kOpen = {0x60, 0xE0, 0xE0, 0x60};   // nibble 0 into the command latch
const Bytes kClose = {0x61, 0xE1, 0xE1, 0x61};  // nibble 1
const Bytes kControl0 = {0x30, 0xB0, 0xB0, 0x30};

// Reads a 16-bit packet field, low byte first: 0x2C 0x01 is 300.
std::uint16_t Word(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// ---- Before any link --------------------------------------------------------

class ScopeNoLinkTest : public ScopeBench {};

TEST_F(ScopeNoLinkTest, CommandsThatNeedTheLinkAreRefusedWithoutPortAccess) {
  // Valid commands are mixed with numbers such as 0, 39 and 65, which give ResBadCommand once
  // linked. Without a link both kinds get ResNoScope, so the link is checked before the number.
  for (const int command : {1, 25, 38, 48, 56, 84, 65, 0, -1, 39, 79, 85, 0x7FFF}) {
    EXPECT_EQ(OrxDrvCommand(command, nullptr, nullptr), ResNoScope) << command;
  }
  EXPECT_TRUE(bench.Traffic().empty());
}

TEST_F(ScopeNoLinkTest, Commands80And81AnswerAtOnceEvenWhileACameraCommandRuns) {
  driverState.camera.busy = 1;
  EXPECT_EQ(OrxDrvCommand(ScopeCmdAccept80, nullptr, nullptr), ResOk);
  EXPECT_EQ(OrxDrvCommand(ScopeCmdAccept81, nullptr, nullptr), ResOk);
  // The flag is cleared around LinkUp because the link command is itself refused while a camera
  // command runs.
  driverState.camera.busy = 0;
  LinkUp();
  driverState.camera.busy = 1;
  EXPECT_EQ(OrxDrvCommand(ScopeCmdAccept80, nullptr, nullptr), ResOk);
  EXPECT_EQ(OrxDrvCommand(0x10051, nullptr, nullptr), ResOk);  // 81 in the low 16 bits
  EXPECT_TRUE(bench.Traffic().empty());
}

// With no port chosen nothing at all is written: I/O port 0 belongs to
// another device of the PC.
TEST_F(ScopeNoLinkTest, NoPortIsTouchedBeforeAPortHasBeenChosen) {
  DriverInfoParams request = {0};
  DriverInfo info = {};
  EXPECT_EQ(OrxDrvCommand(ScopeCmdDriverInfo, &request, &info), ResOk);
  EXPECT_EQ(info.version, 0x0256);
  EXPECT_STREQ(info.name, "DuzUru Ver 2.56WNT");

  ScopeRawParams raw = {0xA5, 0x19, 0, {}};
  std::uint8_t results[16] = {};
  // A raw packet needs no link, so this refusal comes from the port that has not been chosen yet.
  EXPECT_EQ(OrxDrvCommand(ScopeCmdRaw, &raw, results), ResNoScope);
  EXPECT_EQ(Link(4), ResBadParameter);
  EXPECT_EQ(Link(0, 0), ResNoScope);  // port 0 chosen: nothing to probe there
  EXPECT_EQ(driverState.scope.scopeLinkUp, 0);
  EXPECT_TRUE(bench.Traffic().empty());
}

TEST_F(ScopeNoLinkTest, RawPacketWorksOnTheChosenPortWhileTheLinkIsDown) {
  // The probe is answered with a refusal, which leaves the link down but the port set.
  accessory.InjectFault({ScopeFaultKind::kNak});
  EXPECT_EQ(Link(), ResNoScope);  // the port is chosen all the same
  accessory.ClearFault();
  // Drops the traffic of the failed link, so the first recorded write below belongs to the raw
  // packet.
  Forget();
  ScopeRawParams raw = {0xA5, 0x19, 0, {}};
  std::uint8_t results[16] = {};
  EXPECT_EQ(OrxDrvCommand(ScopeCmdRaw, &raw, results), ResOk);
  EXPECT_EQ(Bytes(results, results + 2), (Bytes{0x07, 0x01}));
  // The command latch gets nibble 0 only while the link is up; nibble 1 at the end.
  const Bytes writes = DataWrites();
  // 0x2A carries 0xA, the high nibble of the start byte 0xA5: the packet begins at once, with no
  // opening strobe before it.
  EXPECT_EQ(Bytes(writes.begin(), writes.begin() + 4), (Bytes{0x2A, 0xAA, 0xAA, 0x2A}));
  EXPECT_EQ(LastDataWrites(4), kClose);
  EXPECT_EQ(driverState.scope.scopeLinkUp, 0);
}

// ---- The link command -------------------------------------------------------

TEST_F(ScopeNoLinkTest, LinkChoosesThePortIdlesItAndProbesTheAccessory) {
  ScopeLinkResult result = {0};
  EXPECT_EQ(Link(2, 0, &result), ResOk);
  EXPECT_EQ(result.linked, 7);
  EXPECT_EQ(driverState.scope.scopePort, 0x378);
  EXPECT_EQ(driverState.scope.scopeLinkUp, 1);
  const Bytes latches = Latches();
  ASSERT_GE(latches.size(), 4u);
  // Idling sets the command latch to 0, the data latch to 0 and the control latch to 2, in this
  // order.
  EXPECT_EQ(Bytes(latches.begin(), latches.begin() + 3), (Bytes{0x60, 0x20, 0x32}));
  EXPECT_EQ(latches.back(), 0x61);
  EXPECT_EQ(accessory.ControlRegisterWrites(), (Bytes{0x00}));
  ASSERT_EQ(accessory.Received().size(), 1u);
  // A packet is the start byte, the command, a 16-bit length, the data and a 16-bit sum, low bytes
  // first. The sum covers everything before it: 0xA5 + 0x19 = 0xBE.
  EXPECT_EQ(accessory.Received()[0].bytes, (Bytes{0xA5, 0x19, 0x00, 0x00, 0xBE, 0x00}));
  EXPECT_EQ(accessory.CommandLatch(), 1);
  EXPECT_EQ(driverState.scope.scopeControlShadow, 0);

  // The idle state lasts at least 3 ticks before the probe's first nibble.
  std::uint64_t idleEnd = 0;
  std::uint64_t probeStart = 0;
  for (std::size_t i = 0; i < bench.Traffic().size(); ++i) {
    const auto& access = bench.Traffic()[i];
    if (access.kind == sim::PortEvent::kOut && access.port == kBase) {
      // The idle state is complete with the fourth write of control nibble 2, the 0x32 that
      // follows a 0xB2; the first write of the strobe has the same value but no 0xB2 before it.
      // Only the first match counts.
      if (access.value == 0x32 && idleEnd == 0 && i >= 3 && bench.Traffic()[i - 1].value == 0xB2) {
        idleEnd = access.time;
      } else if (access.value == 0x2A && idleEnd != 0 && probeStart == 0) {
        probeStart = access.time;
      }
    }
  }
  // Times are in nanoseconds and a tick is about 55 ms. Waiting for three tick changes guarantees
  // only two full ticks, since the first change may come right after the wait begins.
  EXPECT_GE(probeStart - idleEnd, 2u * 55u * 1000000u);  // 3 tick changes: more than 2 ticks
}

TEST_F(ScopeNoLinkTest, SelectorZeroTakesTheCallersPortBase) {
  // A fixed selector sets the port even when nothing answers there.
  EXPECT_EQ(Link(3), ResNoScope);  // nothing on 0x278
  EXPECT_EQ(driverState.scope.scopePort, 0x278);
  EXPECT_EQ(Link(0, 0x378), ResOk);
  EXPECT_EQ(driverState.scope.scopePort, 0x378);

  sim::ScopeAccessory atLpt1(bench.Clock());
  bench.Attach(0x3BC, atLpt1);
  // Both links to 0x3BC must start from the same driver state and an empty log, or their writes
  // could not be compared.
  ResetDriverState();
  Forget();
  EXPECT_EQ(Link(0, 0x3BC), ResOk);
  const Bytes bySelector0 = DataWrites(0x3BC);
  ResetDriverState();
  Forget();
  // Selector 1 stands for 0x3BC and ignores the caller's base, so 0x1234 must not show up
  // anywhere.
  EXPECT_EQ(Link(1, 0x1234), ResOk);
  EXPECT_EQ(driverState.scope.scopePort, 0x3BC);
  EXPECT_EQ(DataWrites(0x3BC), bySelector0);
  // One probe from each of the two links.
  EXPECT_EQ(atLpt1.Received().size(), 2u);
  // The accessory is local to this test and has to leave the bench before it is destroyed.
  bench.Detach(0x3BC);
}

TEST_F(ScopeNoLinkTest, LinkWithAnUnknownSelectorKeepsPortAndLink) {
  LinkUp();
  EXPECT_EQ(Link(4, 0x278), ResBadParameter);
  EXPECT_EQ(driverState.scope.scopePort, 0x378);
  EXPECT_EQ(driverState.scope.scopeLinkUp, 1);
  // The old link is still up, so the latch is opened and closed around the refusal, but nothing is
  // idled or probed.
  EXPECT_EQ(DataWrites(), Concat(kOpen, kClose));  // on the old port
  EXPECT_TRUE(accessory.ControlRegisterWrites().empty());
}

TEST_F(ScopeNoLinkTest, SuccessfulLinkWithoutAResultRecordWritesNothing) {
  // The result record is optional for this command, while the parameter record is not.
  EXPECT_EQ(Link(2, 0, nullptr), ResOk);
  EXPECT_EQ(driverState.scope.scopeLinkUp, 1);
}

// Serves both as the printed form of a fault and as a test name. GoogleTest requires names without
// spaces that are unique within a suite, and the name comes from the kind alone, so a suite named
// this way can hold each kind only once.
std::string FaultName(const ScopeFault& fault) {
  switch (fault.kind) {
    case ScopeFaultKind::kNone:
      return "None";
    case ScopeFaultKind::kNotReady:
      return "NotReady";
    case ScopeFaultKind::kNak:
      return "Nak";
    case ScopeFaultKind::kCan:
      return "Can";
    case ScopeFaultKind::kWrongStart:
      return "WrongStart";
    case ScopeFaultKind::kWrongCommand:
      return "WrongCommand";
    case ScopeFaultKind::kWrongLength:
      return "WrongLength";
    case ScopeFaultKind::kBadSum:
      return "BadSum";
    case ScopeFaultKind::kLateByte:
      return "LateByte";
    case ScopeFaultKind::kNotReadyReply:
      return "NotReadyReply";
    case ScopeFaultKind::kLateTake:
      return "LateTake";
    case ScopeFaultKind::kLateNibble:
      return "LateNibble";
    case ScopeFaultKind::kWrongByte:
      return "WrongByte";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn about a kind that has no name yet.
  return "Unknown";
}

}  // namespace
}  // namespace corva

namespace corva::sim {
// GoogleTest finds PrintTo by the namespace of the argument's type, so this one has to stand in
// corva::sim and not beside FaultName.
void PrintTo(const ScopeFault& fault, std::ostream* os) { *os << corva::FaultName(fault); }
}  // namespace corva::sim

namespace corva {
namespace {

class ScopeLinkFailureTest : public ScopeBench, public ::testing::WithParamInterface<ScopeFault> {};

// Whatever goes wrong with the probe, the link reports ResNoScope and is
// down afterwards, also when it was up before.
TEST_P(ScopeLinkFailureTest, EveryProbeFailureIsNoScopeAndLeavesTheLinkDown) {
  // Linking first makes the test show that a failed probe takes down a working link, not merely
  // that it fails to set one up.
  LinkUp();
  accessory.InjectFault(GetParam());
  // The mark shows that a failed link leaves the caller's record unwritten.
  ScopeLinkResult result = {0xBEEF};
  EXPECT_EQ(Link(2, 0, &result), ResNoScope);
  EXPECT_EQ(driverState.scope.scopeLinkUp, 0);
  EXPECT_EQ(result.linked, 0xBEEF);
  // The exchange gives up by setting the control latch to 0, then the dispatcher closes the
  // command latch.
  EXPECT_EQ(LastDataWrites(8), Concat(kControl0, kClose));
  EXPECT_EQ(OrxDrvCommand(3, nullptr, nullptr), ResNoScope);
}

// A fault holds its kind, then the position it strikes at, a replacement value and a delay in
// nanoseconds, as far as the kind uses them. The wrong command byte 0x18 is one off the probe's
// own 0x19, so a loose comparison would show up.
INSTANTIATE_TEST_SUITE_P(
    Faults, ScopeLinkFailureTest,
    ::testing::Values(ScopeFault{ScopeFaultKind::kNotReady, 0}, ScopeFault{ScopeFaultKind::kNak},
                      ScopeFault{ScopeFaultKind::kCan},
                      ScopeFault{ScopeFaultKind::kWrongStart, 0, 0x5A},
                      ScopeFault{ScopeFaultKind::kWrongCommand, 0, 0x18},
                      ScopeFault{ScopeFaultKind::kWrongLength, 0, 3},
                      ScopeFault{ScopeFaultKind::kBadSum},
                      ScopeFault{ScopeFaultKind::kLateByte, 2, 0, 340 * 1000000ull}),
    [](const auto& test) { return FaultName(test.param); });

TEST_F(ScopeNoLinkTest, LinkFindsNoAccessoryOnAnEmptyPort) {
  EXPECT_EQ(Link(3), ResNoScope);
  EXPECT_EQ(driverState.scope.scopeLinkUp, 0);
  const Bytes writes = bench.Writes(0x278);
  // The iterator arithmetic below needs at least eight writes.
  ASSERT_GE(writes.size(), 8u);
  EXPECT_EQ(Bytes(writes.end() - 8, writes.end()), Concat(kControl0, kClose));
}

// ---- Guards -----------------------------------------------------------------

struct GuardCase {
  std::string name;
  bool linked;
  bool busy;
  int command;
  bool nullRecords;
  std::int16_t result;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class ScopeGuardTest : public ScopeBench, public ::testing::WithParamInterface<GuardCase> {};

// 80 and 81 first, then the link, then the camera dispatcher's busy flag,
// then the caller's records. None of the refusals touches a port.
TEST_P(ScopeGuardTest, RefusesInOrderWithoutPortAccess) {
  const GuardCase& c = GetParam();
  if (c.linked) {
    LinkUp();
  }
  driverState.camera.busy = c.busy ? 1 : 0;
  std::uint8_t params[64] = {};
  std::uint8_t results[64] = {};
  EXPECT_EQ(
      OrxDrvCommand(c.command, c.nullRecords ? nullptr : params, c.nullRecords ? nullptr : results),
      c.result);
  // LinkUp leaves the log empty, so even on a linked port these refusals come before the opening
  // strobe.
  EXPECT_TRUE(bench.Traffic().empty());
  EXPECT_EQ(driverState.camera.busy, c.busy ? 1 : 0);  // read, never written
}

// Commands 5 and 84 need the link and report it missing even while busy, so the link is checked
// before the busy flag. Commands 64, 82 and 83 work without a link and therefore show ResBusy.
// Busy also wins over null records and over the unknown number 65, which is not looked up until
// later.
INSTANTIATE_TEST_SUITE_P(
    Order, ScopeGuardTest,
    ::testing::Values(GuardCase{"UnlinkedBusyAccessoryCommand", false, true, 5, false, ResNoScope},
                      GuardCase{"UnlinkedBusyReset", false, true, 84, false, ResNoScope},
                      GuardCase{"UnlinkedBusyRaw", false, true, 64, false, ResBusy},
                      GuardCase{"UnlinkedBusyDriverInfo", false, true, 82, false, ResBusy},
                      GuardCase{"UnlinkedBusyLink", false, true, 83, false, ResBusy},
                      GuardCase{"UnlinkedNullRecordsNoScopeFirst", false, false, 5, true,
                                ResNoScope},
                      GuardCase{"UnlinkedBusyNullRecords", false, true, 82, true, ResBusy},
                      GuardCase{"UnlinkedNullRecords", false, false, 82, true, ResBadParameter},
                      GuardCase{"LinkedBusyAccessoryCommand", true, true, 5, false, ResBusy},
                      GuardCase{"LinkedBusyReset", true, true, 84, false, ResBusy},
                      GuardCase{"LinkedBusyUnknownNumber", true, true, 65, false, ResBusy},
                      GuardCase{"LinkedBusyNullRecords", true, true, 5, true, ResBusy},
                      GuardCase{"LinkedNullRecords", true, false, 5, true, ResBadParameter}),
    [](const auto& test) { return test.param.name; });

// Each case spoils exactly one thing, so the refusal can only come from that record or pointer.
struct NullCase {
  std::string name;
  int command;
  bool nullParameters;
  bool nullResults;
  bool nullData;  // commands 17, 23, 49: data pointer null, count 3
};

void PrintTo(const NullCase& c, std::ostream* os) { *os << c.name; }

class ScopeNullRecordTest : public ScopeBench, public ::testing::WithParamInterface<NullCase> {};

TEST_P(ScopeNullRecordTest, MissingRecordIsRefusedBeforeAnythingIsSent) {
  LinkUp();
  const NullCase& c = GetParam();
  std::uint8_t params[64] = {};
  std::uint8_t results[64] = {};
  if (c.nullData) {
    // The count has to be nonzero: with count 0 a null data pointer is accepted.
    const std::uint16_t three = 3;
    // The count follows the pointer without padding, after a prefix of 0, 4 or 2 bytes. With
    // 8-byte pointers it lies at offset 8 for command 17, 12 for command 23 and 10 for command 49.
    const std::size_t countAt = c.command == 17   ? sizeof(void*)
                                : c.command == 23 ? 4 + sizeof(void*)
                                                  : 2 + sizeof(void*);
    std::memcpy(params + countAt, &three, sizeof three);  // the pointer before it stays null
  }
  EXPECT_EQ(OrxDrvCommand(c.command, c.nullParameters ? nullptr : params,
                          c.nullResults ? nullptr : results),
            ResBadParameter);
  EXPECT_TRUE(bench.Traffic().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Records, ScopeNullRecordTest,
    ::testing::Values(NullCase{"PayloadWithoutParameters", 2, true, false, false},
                      NullCase{"ReplyWithoutResults", 1, false, true, false},
                      NullCase{"AnyLengthReplyWithoutResults", 24, false, true, false},
                      NullCase{"BytesWithoutParameters", 17, true, false, false},
                      NullCase{"BytesWithANullDataPointer", 17, false, false, true},
                      NullCase{"Prefix4WithANullDataPointer", 23, false, false, true},
                      NullCase{"Prefix2WithANullDataPointer", 49, false, false, true},
                      NullCase{"RawWithoutParameters", 64, true, false, false},
                      NullCase{"RawWithoutResults", 64, false, true, false},
                      NullCase{"DriverInfoWithoutResults", 82, false, true, false},
                      NullCase{"DriverInfoWithoutParameters", 82, true, false, false},
                      NullCase{"LinkWithoutParameters", 83, true, false, false}),
    [](const auto& test) { return test.param.name; });

class ScopeLinkedTest : public ScopeBench {
 protected:
  // After this the link is up and the recorded traffic is empty, which the checks for no traffic
  // in the tests below depend on.
  void SetUp() override { LinkUp(); }
};

TEST_F(ScopeLinkedTest, RecordsACommandDoesNotUseMayBeNull) {
  EXPECT_EQ(OrxDrvCommand(3, nullptr, nullptr), ResOk);  // no data, acknowledged
  // With count 0 the data pointer is not needed, and the packet goes out without data.
  const ScopeBytesParams none = {nullptr, 0};
  EXPECT_EQ(OrxDrvCommand(17, const_cast<ScopeBytesParams*>(&none), nullptr), ResOk);
  EXPECT_EQ(OrxDrvCommand(84, nullptr, nullptr), ResOk);
  // An unknown number is reported as such, not as a missing record.
  EXPECT_EQ(OrxDrvCommand(65, nullptr, nullptr), ResBadCommand);
}

TEST_F(ScopeLinkedTest, OversizedPacketIsRefusedBeforeAnythingIsSent) {
  // Framing adds 6 bytes to the data, so 1018 bytes fill a packet of 1024 and 1019 are one too
  // many.
  const Bytes many(1019, 0x42);
  ScopeBytesParams params = {many.data(), 1019};
  EXPECT_EQ(OrxDrvCommand(17, &params, nullptr), ResBadParameter);
  // The size check therefore comes after the busy check, and both before the opening strobe.
  driverState.camera.busy = 1;  // while a camera command runs, that comes first
  EXPECT_EQ(OrxDrvCommand(17, &params, nullptr), ResBusy);
  driverState.camera.busy = 0;
  EXPECT_TRUE(bench.Traffic().empty());
  params.count = 1018;
  EXPECT_EQ(OrxDrvCommand(17, &params, nullptr), ResOk);
  ASSERT_EQ(accessory.Received().size(), 1u);
  EXPECT_EQ(accessory.Received()[0].bytes.size(), 1024u);
}

TEST_F(ScopeLinkedTest, RefusedNumbersStrobeOnlyTheCommandLatch) {
  for (const int command : {0, -1, 39, 47, 57, 63, 65, 79, 85, 0x7FFF}) {
    // Each number is compared with its own eight writes, so those of the previous one must go.
    Forget();
    EXPECT_EQ(OrxDrvCommand(command, nullptr, nullptr), ResBadCommand) << command;
    EXPECT_EQ(DataWrites(), Concat(kOpen, kClose)) << command;
  }
  EXPECT_TRUE(accessory.Received().empty());
}

TEST_F(ScopeLinkedTest, OnlyTheLow16BitsOfTheCommandCount) {
  std::uint8_t results[2] = {};
  // Compared as a whole, 0x00010019 would be no known command; its low half 0x0019 is.
  EXPECT_EQ(OrxDrvCommand(0x00010019, nullptr, results), ResOk);  // 25
  EXPECT_EQ(accessory.Received().at(0).bytes[1], 25);
  EXPECT_EQ(OrxDrvCommand(0x7FFF0041, nullptr, nullptr), ResBadCommand);  // 65
}

TEST_F(ScopeLinkedTest, DriverInfoWithAnotherRequestStrobesTheLatchOnly) {
  DriverInfoParams request = {1};
  DriverInfo info;
  // The fill makes a field the driver did not write recognisable: version reads 0xEEEE after the
  // refusal, and finalWord must turn to 0 on success.
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_EQ(OrxDrvCommand(ScopeCmdDriverInfo, &request, &info), ResBadParameter);
  EXPECT_EQ(info.version, 0xEEEE);
  // The request value is examined only after the latch was opened, unlike a null record, which is
  // refused with no traffic at all.
  EXPECT_EQ(DataWrites(), Concat(kOpen, kClose));
  request.request = 0;
  EXPECT_EQ(OrxDrvCommand(ScopeCmdDriverInfo, &request, &info), ResOk);
  EXPECT_EQ(info.version, 0x0256);
  EXPECT_EQ(info.finalWord, 0);
}

TEST_F(ScopeLinkedTest, ResetHoldsTheResetBitForNineTicksAndKeepsTheLink) {
  EXPECT_EQ(OrxDrvCommand(ScopeCmdReset, nullptr, nullptr), ResOk);
  // Open the command latch, set control bit 3, clear it again, close the command latch.
  EXPECT_EQ(Latches(), (Bytes{0x60, 0x38, 0x30, 0x61}));
  ASSERT_EQ(accessory.ResetPulses().size(), 1u);
  // Nine tick changes guarantee eight full ticks, 440 ms, because the first may come at once.
  EXPECT_GE(accessory.ResetPulses()[0], 8u * 55u * 1000000u);  // 9 tick changes
  EXPECT_EQ(driverState.scope.scopeLinkUp, 1);
  EXPECT_EQ(driverState.scope.scopeControlShadow, 0);
  // Command 1 answers with 18 data bytes; its success shows that the link still works after the
  // reset.
  std::uint8_t results[18] = {};
  EXPECT_EQ(OrxDrvCommand(1, nullptr, results), ResOk);
}

// ---- Every command of the accessory, end to end -----------------------------

using CommandRow = test::ScopeCommandRow;
// Stand in a row's reply field where no fixed length applies: kAck for a bare acknowledgement,
// kAny for a reply whose length varies.
constexpr int kAck = test::kScopeAck;
constexpr int kAny = test::kScopeAny;

class ScopeEveryCommandTest : public ScopeLinkedTest,
                              public ::testing::WithParamInterface<CommandRow> {};

TEST_P(ScopeEveryCommandTest, ExchangesItsPacketWithTheAccessory) {
  const CommandRow row = GetParam();
  const int command = row.command;
  test::ScopeCall call(row);
  const Bytes& payload = call.payload;
  std::vector<std::uint8_t> results(64, 0xEE);
  // Acknowledged commands return no data, so they must succeed without a result record.
  void* resultRecord = row.reply == kAck ? nullptr : results.data();

  EXPECT_EQ(OrxDrvCommand(command, call.Parameters(), resultRecord), ResOk);

  ASSERT_EQ(accessory.Received().size(), 1u);
  const sim::ScopePacket& packet = accessory.Received()[0];
  EXPECT_TRUE(packet.sumOk);
  // The six extra bytes are start, command, two of length and two of sum.
  ASSERT_EQ(packet.bytes.size(), payload.size() + 6);
  EXPECT_EQ(packet.bytes[0], 0xA5);
  // Command 64 never sends its own number: the caller's record supplies the command byte, 0x70 in
  // this row.
  EXPECT_EQ(packet.bytes[1], command == 64 ? 0x70 : command);
  EXPECT_EQ(Word(&packet.bytes[2]), payload.size());
  EXPECT_EQ(Bytes(packet.bytes.begin() + 4, packet.bytes.end() - 2), payload);

  const Bytes& answer = accessory.Answers().at(0);
  if (row.reply == kAck) {
    // An acknowledgement is this single byte; it has no length field, which is why the field is
    // read only in the other branch.
    EXPECT_EQ(answer, Bytes{0x06});
  } else {
    const std::size_t length = Word(&answer[2]);
    if (row.reply != kAny) {
      EXPECT_EQ(length, static_cast<std::size_t>(row.reply));
    }
    // Keeps the comparison and the mark behind the data inside the 64-byte buffer, even if the
    // accessory sends more than expected.
    ASSERT_LT(length, results.size());
    EXPECT_EQ(Bytes(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(length)),
              Bytes(answer.begin() + 4, answer.end() - 2));
    EXPECT_EQ(results[length], 0xEE);  // nothing past the reply's data
  }
  // The driver's copy and the accessory's latch must agree after each exchange, or the next
  // control write would start from a wrong value.
  EXPECT_EQ(driverState.scope.scopeControlShadow, 0);
  EXPECT_EQ(accessory.ControlLatch(), 0);
  EXPECT_EQ(accessory.CommandLatch(), 1);
  EXPECT_EQ(Latches().front(), 0x60);
}

INSTANTIATE_TEST_SUITE_P(Table, ScopeEveryCommandTest, ::testing::ValuesIn(test::kScopeCommands),
                         [](const auto& test) {
                           return "Command" + std::to_string(test.param.command);
                         });

struct AnyLengthCase {
  int command;
  std::uint16_t length;
};

void PrintTo(const AnyLengthCase& c, std::ostream* os) {
  *os << "command " << c.command << ", length " << c.length;
}

class ScopeAnyLengthTest : public ScopeLinkedTest,
                           public ::testing::WithParamInterface<AnyLengthCase> {};

// A reply of any length is stored whole, as far as its length field says;
// the caller's record has room for 65535 bytes.
TEST_P(ScopeAnyLengthTest, StoresTheWholeReply) {
  // Nothing here looks at the traffic, and recording a reply of 65535 bytes would make the log
  // very large.
  bench.Record(false);
  accessory.SetNextAnyLength(GetParam().length);
  std::uint8_t params[16] = {};
  if (GetParam().command == 64) {
    // Start byte, command and a length of 0: a complete raw header for a packet without data.
    const std::uint8_t header[4] = {0xA5, 21, 0, 0};  // command 21 by a raw packet
    std::memcpy(params, header, sizeof header);
  }
  // The extra byte holds the mark behind a reply of the full 65535 bytes.
  std::vector<std::uint8_t> results(65535 + 1, 0xEE);
  EXPECT_EQ(OrxDrvCommand(GetParam().command, params, results.data()), ResOk);
  const Bytes& answer = accessory.Answers().at(0);
  ASSERT_EQ(answer.size(), GetParam().length + 6u);
  EXPECT_TRUE(std::equal(answer.begin() + 4, answer.end() - 2, results.begin()));
  EXPECT_EQ(results[GetParam().length], 0xEE);
}

// Length 0 must leave even the first result byte alone, and 65535 is the largest value the 16-bit
// length field can express.
INSTANTIATE_TEST_SUITE_P(Lengths, ScopeAnyLengthTest,
                         ::testing::Values(AnyLengthCase{21, 0}, AnyLengthCase{21, 1},
                                           AnyLengthCase{21, 65535}, AnyLengthCase{24, 0},
                                           AnyLengthCase{24, 300}, AnyLengthCase{48, 0},
                                           AnyLengthCase{48, 65535}, AnyLengthCase{64, 0},
                                           AnyLengthCase{64, 65535}),
                         [](const auto& test) {
                           return "Command" + std::to_string(test.param.command) + "Length" +
                                  std::to_string(test.param.length);
                         });

TEST_F(ScopeLinkedTest, RawPacketTakesAReplyWithAnyCommandByte) {
  ScopeRawParams raw = {0xA5, 0x42, 3, {0x01, 0x02, 0x03}};
  std::uint8_t results[8] = {};
  EXPECT_EQ(OrxDrvCommand(ScopeCmdRaw, &raw, results), ResOk);
  // 0xC2 differs from the 0x42 that was sent. A command from the table ends with ResBadReply when
  // the command byte is wrong, while a raw packet leaves that byte unchecked.
  EXPECT_EQ(accessory.Answers().at(0)[1], 0xC2);  // the accessory answers with its own byte
  EXPECT_EQ(Bytes(results, results + 3), (Bytes{0x01, 0x02, 0x03}));
}

TEST_F(ScopeLinkedTest, AnyLengthRepliesVaryFromAnswerToAnswer) {
  // The length is not known before the reply arrives, so the record has room for the longest one.
  std::vector<std::uint8_t> results(65535);
  std::vector<std::size_t> lengths;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(OrxDrvCommand(21, nullptr, results.data()), ResOk);
    lengths.push_back(Word(&accessory.Answers().back()[2]));
  }
  // The accessory's own sequence; the first length, 5, is also what the failure case for command
  // 24 counts on.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{5, 0, 1}));
}

// ---- Every failure of an exchange ------------------------------------------

struct FailureCase {
  std::string name;
  int command;
  ScopeFault fault;
  std::int16_t result;
  int stored;  // reply data bytes that reach the caller's record before the failure
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ScopeFailureTest : public ScopeLinkedTest,
                         public ::testing::WithParamInterface<FailureCase> {};

// Every failed exchange ends with control nibble 0, then the dispatcher's
// nibble 1 in the command latch; the link stays up and the next exchange
// works.
TEST_P(ScopeFailureTest, EndsWithControlNibble0AndKeepsTheLink) {
  const FailureCase& c = GetParam();
  accessory.InjectFault(c.fault);
  std::uint8_t params[16] = {};
  std::vector<std::uint8_t> results(64, 0xEE);
  EXPECT_EQ(OrxDrvCommand(c.command, params, results.data()), c.result);
  // The last eight writes are two nibbles of four writes each, the same ending for a timeout, a
  // refusal and a bad reply.
  EXPECT_EQ(LastDataWrites(8), Concat(kControl0, kClose));
  EXPECT_EQ(driverState.scope.scopeControlShadow, 0);
  EXPECT_EQ(driverState.scope.scopeLinkUp, 1);
  // Only an answer longer than the six framing bytes carries data to compare; a bare
  // acknowledgement or refusal is one byte.
  if (!accessory.Answers().empty() && accessory.Answers()[0].size() > 6) {
    const Bytes& answer = accessory.Answers()[0];
    EXPECT_EQ(Bytes(results.begin(), results.begin() + c.stored),
              Bytes(answer.begin() + 4, answer.begin() + 4 + c.stored));
  }
  // The byte after the stored part keeps its mark, so the count is exact and not just a minimum.
  EXPECT_EQ(results[static_cast<std::size_t>(c.stored)], 0xEE);

  accessory.ClearFault();
  // The same call succeeds without linking again, so the failure left nothing behind in driver or
  // accessory.
  EXPECT_EQ(OrxDrvCommand(c.command, params, results.data()), ResOk);
}

constexpr std::uint64_t kLate = 340ull * 1000000ull;  // past the longest wait of 330 ms

// Data goes straight into the caller's record as it arrives, so a failure leaves what came before
// it. Reply bytes count from 0 and the header takes four: if byte 6 is late, bytes 4 and 5 are
// stored, which makes 2. For command 5 byte 9 is the second sum byte, so all 4 data bytes are
// there. The sum is checked last, so a bad one leaves the complete data, 18 or 5 bytes. The start
// byte 0xA5 does not pass as an acknowledgement, nor 0x06 as a start byte.
INSTANTIATE_TEST_SUITE_P(
    Faults, ScopeFailureTest,
    ::testing::Values(
        FailureCase{"NotReadyAtTheFirstNibble", 3, {ScopeFaultKind::kNotReady, 0}, ResTxTimeout, 0},
        FailureCase{"NotReadyInTheMiddle", 2, {ScopeFaultKind::kNotReady, 9}, ResTxTimeout, 0},
        FailureCase{
            "AcknowledgementLate", 3, {ScopeFaultKind::kLateByte, 0, 0, kLate}, ResRxTimeout, 0},
        FailureCase{"AcknowledgementNak", 3, {ScopeFaultKind::kNak}, ResNak, 0},
        FailureCase{"AcknowledgementCan", 3, {ScopeFaultKind::kCan}, ResCan, 0},
        FailureCase{
            "AcknowledgementOtherByte", 3, {ScopeFaultKind::kWrongStart, 0, 0xA5}, ResBadReply, 0},
        FailureCase{"ReplyNak", 1, {ScopeFaultKind::kNak}, ResNak, 0},
        FailureCase{"ReplyCan", 1, {ScopeFaultKind::kCan}, ResCan, 0},
        FailureCase{
            "ReplyWrongStartByte", 1, {ScopeFaultKind::kWrongStart, 0, 0x5A}, ResBadReply, 0},
        FailureCase{"ReplyAcknowledgementInPlaceOfStart",
                    4,
                    {ScopeFaultKind::kWrongStart, 0, 0x06},
                    ResBadReply,
                    0},
        FailureCase{"ReplyWrongCommand", 1, {ScopeFaultKind::kWrongCommand, 0, 2}, ResBadReply, 0},
        FailureCase{"ReplyWrongLength", 1, {ScopeFaultKind::kWrongLength, 0, 17}, ResBadLength, 0},
        FailureCase{
            "ReplyLateHeaderByte", 1, {ScopeFaultKind::kLateByte, 2, 0, kLate}, ResRxTimeout, 0},
        FailureCase{
            "ReplyLateDataByte", 1, {ScopeFaultKind::kLateByte, 6, 0, kLate}, ResRxTimeout, 2},
        FailureCase{
            "ReplyLateSumByte", 5, {ScopeFaultKind::kLateByte, 9, 0, kLate}, ResRxTimeout, 4},
        FailureCase{"ReplyBadSum", 1, {ScopeFaultKind::kBadSum}, ResChecksum, 18},
        FailureCase{"AnyLengthReplyBadSum", 24, {ScopeFaultKind::kBadSum}, ResChecksum, 5}),
    [](const auto& test) { return test.param.name; });

// The encoding's own refusal sends nothing and leaves the control latch alone.
TEST_F(ScopeLinkedTest, RefusedCommandLeavesTheControlLatchAsItWas) {
  // The value is compared with its earlier self because a failed exchange would reset the latch to
  // 0, while a refused number never starts an exchange.
  const std::uint8_t before = accessory.ControlLatch();
  EXPECT_EQ(OrxDrvCommand(40, nullptr, nullptr), ResBadCommand);
  EXPECT_EQ(accessory.ControlLatch(), before);
  EXPECT_TRUE(accessory.Received().empty());
}

}  // namespace
}  // namespace corva
