#include "scope_port.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "driver_state.h"
#include "recording_test.h"

namespace corva {
namespace {

using test::PortAccess;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 0x378;

class ScopePortTest : public test::RecordingTest {
 protected:
  ScopePortTest() { driverState.scope.scopePort = kPort; }

  // Answers every status read with `status`.
  void StatusReads(std::uint8_t status) {
    machine.reader = [status](std::uint16_t port) -> std::uint8_t {
      return port == kPort + 1 ? status : 0xFF;
    };
  }
  Bytes Data() const { return machine.Writes(kPort); }
};

TEST_F(ScopePortTest, LatchWriteHoldsTheStrobeForTwoWritesAndCutsTheNibble) {
  driverState.scope.scopeControlShadow = 5;
  ScopeLatchWrite(0x20, 0x1A);
  ScopeLatchWrite(0x60, 1);
  EXPECT_EQ(Data(), (Bytes{0x2A, 0xAA, 0xAA, 0x2A, 0x61, 0xE1, 0xE1, 0x61}));
  EXPECT_EQ(driverState.scope.scopeControlShadow, 5);  // only the control group is shadowed
  ScopeLatchWrite(0x30, 0x17);
  EXPECT_EQ(driverState.scope.scopeControlShadow, 7);
  EXPECT_EQ(machine.Reads(kPort + 1), 0u);
}

TEST_F(ScopePortTest, StatusReadComplementsTheHandshakeLineAndWritesNothing) {
  StatusReads(0x78);
  EXPECT_EQ(ScopeStatusRead(), 0x1F);
  StatusReads(0x80);
  EXPECT_EQ(ScopeStatusRead(), 0x00);
  EXPECT_TRUE(Data().empty());
}

struct ReadyCase {
  std::uint8_t shadow;
  std::uint8_t status;
  std::uint8_t ready;
};

void PrintTo(const ReadyCase& c, std::ostream* os) {
  *os << "shadow " << int{c.shadow} << ", status register 0x" << std::hex << int{c.status};
}

class ScopeReadyTest : public ScopePortTest, public ::testing::WithParamInterface<ReadyCase> {};

// The port inverts the line: with the handshake bit 1 the accessory is ready
// when bit 7 reads 0, with the bit 0 when it reads 1.
TEST_P(ScopeReadyTest, ComparesTheLineWithTheHandshakeBit) {
  driverState.scope.scopeControlShadow = GetParam().shadow;
  StatusReads(GetParam().status);
  EXPECT_EQ(ScopeReady(), GetParam().ready);
}

INSTANTIATE_TEST_SUITE_P(Lines, ScopeReadyTest,
                         ::testing::Values(ReadyCase{1, 0x00, 0x10}, ReadyCase{3, 0x7F, 0x10},
                                           ReadyCase{1, 0x80, 0x00}, ReadyCase{0, 0x80, 0x10},
                                           ReadyCase{2, 0xFF, 0x10}, ReadyCase{0, 0x78, 0x00}));

TEST_F(ScopePortTest, SendNibbleTogglesTheHandshakeBitWithTheOtherControlBits) {
  driverState.scope.scopeControlShadow = 6;
  ScopeSendNibble(0xA);
  driverState.scope.scopeControlShadow = 3;
  ScopeSendNibble(0x15);
  EXPECT_EQ(Data(), (Bytes{0x2A, 0xAA, 0xAA, 0x2A, 0x37, 0xB7, 0xB7, 0x37,  //
                           0x25, 0xA5, 0xA5, 0x25, 0x32, 0xB2, 0xB2, 0x32}));
  EXPECT_EQ(driverState.scope.scopeControlShadow, 2);
}

TEST_F(ScopePortTest, ReceiveNibbleStrobesTheControlNibbleAgainAndAcknowledgesOnRequest) {
  StatusReads(0xD0);  // status bits 3 to 6: 0, 1, 0, 1
  driverState.scope.scopeControlShadow = 3;
  EXPECT_EQ(ScopeReceiveNibble(0), 0xA);
  EXPECT_EQ(driverState.scope.scopeControlShadow, 3);
  EXPECT_EQ(ScopeReceiveNibble(1), 0xA);
  EXPECT_EQ(driverState.scope.scopeControlShadow, 2);
  EXPECT_EQ(Data(),
            (Bytes{0x33, 0xB3, 0xB3, 0x33, 0x33, 0xB3, 0xB3, 0x33, 0x32, 0xB2, 0xB2, 0x32}));
  // The status read comes between the strobe and the acknowledgement.
  const auto& log = machine.log;
  ASSERT_EQ(log.size(), 14u);
  EXPECT_EQ(log[4], (PortAccess{PortAccess::kIn, kPort + 1, 0xD0}));
  EXPECT_EQ(log[9], (PortAccess{PortAccess::kIn, kPort + 1, 0xD0}));
}

TEST_F(ScopePortTest, IdleSetsDataNibble0AndControlNibble2ThenWaitsThreeTicks) {
  driverState.scope.scopeControlShadow = 9;
  ScopePortIdle();
  EXPECT_EQ(Data(), (Bytes{0x20, 0xA0, 0xA0, 0x20, 0x32, 0xB2, 0xB2, 0x32}));
  EXPECT_EQ(driverState.scope.scopeControlShadow, 2);
  EXPECT_GE(machine.milliseconds, 3u * 55u);  // read at 165 ms at the earliest
  EXPECT_LE(machine.milliseconds, 4u * 55u);
}

TEST_F(ScopePortTest, ResetPulseHoldsTheResetBitForNineTicks) {
  machine.milliseconds = 54;  // a tick is about to end: the pulse is at its shortest
  ScopeResetPulse();
  EXPECT_EQ(Data(), (Bytes{0x38, 0xB8, 0xB8, 0x38, 0x30, 0xB0, 0xB0, 0x30}));
  EXPECT_EQ(driverState.scope.scopeControlShadow, 0);
  EXPECT_GE(machine.milliseconds, 9u * 55u);  // from tick 0 to tick 9
}

}  // namespace
}  // namespace corva
