// The host build's own machine: channel 2 of the interval timer and the
// system control port on a clock the test sets, then the machine itself on
// the monotonic clock.
#include "own_machine.h"

#include <gtest/gtest.h>

#include <chrono>

#include "corvaa32.h"
#include "driver_state.h"
#include "platform_io.h"
#include "timebase.h"

namespace corva {
namespace {

using host::ChannelTwoTimer;

// Nanoseconds of n input clocks of the 1.193182 MHz timer, rounded up so
// that the clock count reached is exactly n.
std::uint64_t Clocks(std::uint64_t n) {
  return (n * 1000000000 + ChannelTwoTimer::kInputHertz - 1) / ChannelTwoTimer::kInputHertz;
}

class ChannelTwoTimerTest : public ::testing::Test {
 protected:
  // 0xB6, then the reload value low byte first, then the gate on.
  void Program(std::uint16_t reload, std::uint64_t at) {
    timer.WriteControl(0xB6, at);
    timer.WriteCounter(static_cast<std::uint8_t>(reload), at);
    timer.WriteCounter(static_cast<std::uint8_t>(reload >> 8), at);
    timer.WriteSystemControl(0x01, at);
  }
  std::uint16_t ReadWord(std::uint64_t at) {
    const std::uint8_t low = timer.ReadCounter(at);
    return static_cast<std::uint16_t>(low | timer.ReadCounter(at) << 8);
  }

  ChannelTwoTimer timer;
};

TEST_F(ChannelTwoTimerTest, CountsDownByTwoPerInputClockAndReloadsEachHalfPeriod) {
  Program(1000, 0);
  EXPECT_EQ(ReadWord(0), 1000);
  EXPECT_EQ(ReadWord(Clocks(1)), 998);
  EXPECT_EQ(ReadWord(Clocks(100)), 800);
  EXPECT_EQ(ReadWord(Clocks(499)), 2);
  EXPECT_EQ(ReadWord(Clocks(500)), 1000);                      // second half of the period
  EXPECT_EQ(timer.ReadSystemControl(Clocks(500)) & 0x20, 0);   // output low
  EXPECT_EQ(ReadWord(Clocks(1000)), 1000);                     // next period
  EXPECT_NE(timer.ReadSystemControl(Clocks(1000)) & 0x20, 0);  // output high again
}

TEST_F(ChannelTwoTimerTest, ReloadValueZeroCountsTheFullRange) {
  Program(0, 0);
  EXPECT_EQ(ReadWord(Clocks(1)), 0xFFFE);
  EXPECT_EQ(ReadWord(Clocks(32767)), 2);
  EXPECT_EQ(ReadWord(Clocks(32768)), 0);  // 65536, reloaded
}

TEST_F(ChannelTwoTimerTest, OddReloadStartsBelowItAndKeepsTheOutputHighOneClockLonger) {
  Program(0x049F, 0);  // 1183, the beep's tone
  EXPECT_EQ(ReadWord(0), 1182);
  EXPECT_EQ(ReadWord(Clocks(591)), 0);
  EXPECT_NE(timer.ReadSystemControl(Clocks(591)) & 0x20, 0);
  EXPECT_EQ(ReadWord(Clocks(592)), 1182);
  EXPECT_EQ(timer.ReadSystemControl(Clocks(592)) & 0x20, 0);
  EXPECT_EQ(ReadWord(Clocks(1183)), 1182);  // one period of 1183 clocks
}

TEST_F(ChannelTwoTimerTest, ReadsAlternateLowAndHighByteFromTheRunningCounter) {
  Program(0x1234, 0);
  EXPECT_EQ(timer.ReadCounter(0), 0x34);
  EXPECT_EQ(timer.ReadCounter(Clocks(0x10)), 0x12);  // high byte of 0x1214
  EXPECT_EQ(timer.ReadCounter(Clocks(0x10)), 0x14);
  timer.WriteControl(0xB6, Clocks(0x10));  // a control byte starts with the low byte again
  timer.WriteCounter(0x34, Clocks(0x10));
  timer.WriteCounter(0x12, Clocks(0x10));
  EXPECT_EQ(timer.ReadCounter(Clocks(0x10)), 0x34);
}

TEST_F(ChannelTwoTimerTest, LatchCommandHoldsOneReadingForTheNextTwoReads) {
  Program(1000, 0);
  timer.WriteControl(0x80, Clocks(10));
  EXPECT_EQ(ReadWord(Clocks(50)), 980);
  EXPECT_EQ(ReadWord(Clocks(50)), 900);  // running again
}

TEST_F(ChannelTwoTimerTest, GateHoldsTheCounterAndRestartsItFromTheReloadValue) {
  Program(1000, 0);
  timer.WriteSystemControl(0x00, Clocks(100));
  EXPECT_EQ(ReadWord(Clocks(300)), 800);
  EXPECT_NE(timer.ReadSystemControl(Clocks(300)) & 0x20, 0);
  timer.WriteSystemControl(0x01, Clocks(300));
  EXPECT_EQ(ReadWord(Clocks(310)), 980);
}

TEST_F(ChannelTwoTimerTest, CountsOnlyOnceTheReloadValueIsComplete) {
  timer.WriteSystemControl(0x01, 0);
  timer.WriteControl(0xB6, 0);
  timer.WriteCounter(0xE8, 0);
  EXPECT_EQ(ReadWord(Clocks(20)), ReadWord(Clocks(40)));  // waiting for the high byte
  timer.WriteCounter(0x03, Clocks(40));
  EXPECT_EQ(ReadWord(Clocks(50)), 980);
}

TEST_F(ChannelTwoTimerTest, SystemControlPortKeepsGateAndSpeakerBits) {
  timer.WriteSystemControl(0xFF, 0);
  EXPECT_EQ(timer.ReadSystemControl(0) & 0x0F, 0x0F);
  timer.WriteSystemControl(0xFC, 0);
  EXPECT_EQ(timer.ReadSystemControl(0) & 0x0F, 0x0C);
  // The refresh toggle changes about every 15 microseconds.
  EXPECT_NE(timer.ReadSystemControl(0) & 0x10, timer.ReadSystemControl(15085) & 0x10);
}

// ---- The own machine itself, on the real clock ------------------------------

class OwnMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = UseMachine(nullptr);
    ResetDriverState();
  }
  void TearDown() override {
    UseMachine(previous_);
    ResetDriverState();
  }
  Machine& own = OwnMachine();

 private:
  Machine* previous_ = nullptr;
};

TEST_F(OwnMachineTest, NoDeviceAnswersOnTheParallelPorts) {
  for (const std::uint16_t port : {std::uint16_t{0x378}, std::uint16_t{0x379}, std::uint16_t{0x37A},
                                   std::uint16_t{0x3BC}, std::uint16_t{0x278}}) {
    own.Out(port, 0x00);
    EXPECT_EQ(own.In(port), 0xFF) << port;
  }
}

TEST_F(OwnMachineTest, MillisecondsFollowTheMonotonicClock) {
  const auto steady = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  const std::uint32_t milliseconds = own.Milliseconds();
  EXPECT_LE(milliseconds - static_cast<std::uint32_t>(steady.count()), 100u);
}

TEST_F(OwnMachineTest, DelayLastsAboutAsLongAsAskedAndLeavesTheChannelOff) {
  const auto start = std::chrono::steady_clock::now();
  DelayMicroseconds(5000);  // 11584 counts: 4.85 ms
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::microseconds(4800));
  EXPECT_LT(elapsed, std::chrono::milliseconds(500));  // generous for a loaded machine
  EXPECT_EQ(own.In(0x61) & 0x03, 0);
}

TEST_F(OwnMachineTest, BeepCountsFiveReloadsOfItsTone) {
  const auto start = std::chrono::steady_clock::now();
  Beep();  // five half periods of 1183 clocks: 2.5 ms
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::microseconds(1900));  // the first reload may come at once
  EXPECT_LT(elapsed, std::chrono::milliseconds(500));
  EXPECT_EQ(own.In(0x61) & 0x03, 0);
}

// The one test that waits on the wall clock for protocol time-outs: on the
// own machine they are real.
TEST_F(OwnMachineTest, LinkAttemptFindsNoCamera) {
  LinkParams link{2, 0};  // the port at 0x378
  LinkResult result{0xFFFF};
  EXPECT_EQ(DuzUruCommand(CmdLink, &link, &result), ResNoCamera);
  EXPECT_EQ(driverState.camera.linkUp, 0);
}

}  // namespace
}  // namespace corva
