// Channel 2 of the bench's interval timer and its speaker, on virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "corva/sim/bench.h"
#include "recording_machine.h"
#include "timebase.h"

namespace corva::sim {
namespace {

using test::UsingMachine;

// 0xB6: channel 2, low then high byte, mode 3; reload `reload`; gate on.
void StartSquareWave(Bench& bench, std::uint16_t reload) {
  bench.Out(0x43, 0xB6);
  bench.Out(0x42, static_cast<std::uint8_t>(reload & 0xFF));
  bench.Out(0x42, static_cast<std::uint8_t>(reload >> 8));
  bench.Out(0x61, 0x01);
}

TEST(SimTimer, Mode3CountsDownTwoStepsPerInputClockAndReloads) {
  Bench bench;
  StartSquareWave(bench, 0xFFFF);
  IntervalTimer& timer = bench.Timer();
  const std::uint16_t start = timer.Value();
  bench.Advance(Milliseconds(1));
  // 1193.182 clocks in a millisecond, two steps each.
  EXPECT_NEAR(static_cast<double>(static_cast<std::uint16_t>(start - timer.Value())), 2386.4, 2.1);
  EXPECT_EQ(timer.Value() % 2, 0);  // mode 3 runs through the even values
  // Half an output period later the counter has been reloaded and stands
  // where it stood.
  const std::uint16_t before = timer.Value();
  bench.Advance(65534ull * 1'000'000'000 / 2 / kTimerClockHz + 1);
  EXPECT_NEAR(static_cast<double>(timer.Value()), static_cast<double>(before), 4.0);
}

TEST(SimTimer, ReadsAlternateLowAndHighOfTheRunningCounterUnlessLatched) {
  Bench bench;
  StartSquareWave(bench, 0x8000);
  const std::uint8_t low = bench.In(0x42);
  const std::uint8_t high = bench.In(0x42);
  // The two reads are a microsecond apart: they see the counter move.
  const unsigned word = (unsigned{high} << 8) | low;
  EXPECT_NEAR(static_cast<double>(word), 0x8000 - 2 * 1.193, 4.0);

  bench.Out(0x43, 0x80);  // latch channel 2
  const std::uint16_t latched = bench.Timer().Value();
  bench.Advance(Microseconds(100));
  const std::uint8_t latchedLow = bench.In(0x42);
  const std::uint8_t latchedHigh = bench.In(0x42);
  EXPECT_EQ((unsigned{latchedHigh} << 8) | latchedLow, latched);
  // Unlatched again, the next pair is the running value.
  const std::uint8_t nowLow = bench.In(0x42);
  const std::uint8_t nowHigh = bench.In(0x42);
  EXPECT_LT((unsigned{nowHigh} << 8) | nowLow, latched - 200u);
}

TEST(SimTimer, GateLowHoldsTheCounterAndItsRisingEdgeRestartsIt) {
  Bench bench;
  StartSquareWave(bench, 0x1000);
  bench.Advance(Microseconds(200));
  bench.Out(0x61, 0x00);
  const std::uint16_t held = bench.Timer().Value();
  bench.Advance(Milliseconds(5));
  EXPECT_EQ(bench.Timer().Value(), held);
  bench.Out(0x61, 0x01);
  EXPECT_EQ(bench.Timer().Value(), 0x1000);
}

// The counter runs between the four reads of TimerCount, so the low byte can
// borrow from the high byte in the middle of them. Only the pairing that
// takes the third read's low byte with the fourth read's high byte once the
// low byte has wrapped gives a count that always moves forward smoothly;
// the other two pairings jump by 256 now and then.
TEST(SimTimer, TimerCountStaysSmoothAcrossBorrowsOnlyWithTheMendedPairing) {
  Bench bench;
  UsingMachine use(bench);
  StartSquareWave(bench, 0xFFFF);

  std::uint16_t previous = TimerCount();
  for (int i = 0; i < 100000; ++i) {
    const std::uint16_t now = TimerCount();
    const auto step = static_cast<std::uint16_t>(now - previous);
    // Four reads of 1 us each: about 9.5 counts, give or take the 2 us between
    // the two halves of a call (and 2 more across a reload).
    ASSERT_GE(step, 3) << "call " << i;
    ASSERT_LE(step, 18) << "call " << i;
    previous = now;
  }

  int firstHighJumps = 0;
  int fourthHighJumps = 0;
  std::uint16_t firstPrevious = 0;
  std::uint16_t fourthPrevious = 0;
  for (int i = 0; i < 20000; ++i) {
    const unsigned l1 = bench.In(0x42);
    const unsigned h1 = bench.In(0x42);
    const unsigned l2 = bench.In(0x42);
    const unsigned h2 = bench.In(0x42);
    const auto firstHigh = static_cast<std::uint16_t>(~((h1 << 8) | l1));
    const auto fourthHigh = static_cast<std::uint16_t>(~(((l2 > l1 ? h2 : h1) << 8) | l1));
    if (i > 0) {
      firstHighJumps += static_cast<std::uint16_t>(firstHigh - firstPrevious) > 200 ? 1 : 0;
      fourthHighJumps += static_cast<std::uint16_t>(fourthHigh - fourthPrevious) > 200 ? 1 : 0;
    }
    firstPrevious = firstHigh;
    fourthPrevious = fourthHigh;
  }
  EXPECT_GT(firstHighJumps, 0);
  EXPECT_GT(fourthHighJumps, 0);
}

class SimDelay : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SimDelay, DelayMicrosecondsLastsWhatItsCountTargetsOnVirtualTime) {
  Bench bench;
  UsingMachine use(bench);
  const std::uint32_t microseconds = GetParam();
  const std::uint64_t start = bench.Nanoseconds();
  DelayMicroseconds(microseconds);
  const double elapsed = static_cast<double>(bench.Nanoseconds() - start) / 1000.0;
  // Two counts per input clock; the correction term counts whole blocks of
  // 1024 microseconds.
  const double target = (microseconds + (microseconds >> 10) * 198.0) / 1.193182;
  EXPECT_NEAR(elapsed, target, 20.0 + target * 5e-4);
  EXPECT_NEAR(elapsed, microseconds, microseconds * 0.02 + 20.0);
  EXPECT_EQ(bench.SystemControl() & 3, 0);
  EXPECT_EQ(bench.BeepCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Delays, SimDelay, ::testing::Values(10'000u, 300'000u, 423'500u));

TEST(SimTimer, BeepSoundsTheSpeakerOnceAtAboutOneKilohertz) {
  Bench bench;
  UsingMachine use(bench);
  bench.SetSystemControl(0xA0);
  Beep();
  ASSERT_EQ(bench.BeepCount(), 1u);
  const BeepRecord& beep = bench.Beeps()[0];
  EXPECT_EQ(beep.reload, 0x049F);
  EXPECT_NEAR(beep.hertz, 1008.6, 0.5);
  // Five reloads, two per tone period.
  EXPECT_NEAR(static_cast<double>(beep.end - beep.start) / 1e6, 2.5, 0.5);
  EXPECT_EQ(bench.SystemControl(), 0xA0);
  EXPECT_FALSE(bench.SpeakerOn());
  Beep();
  EXPECT_EQ(bench.BeepCount(), 2u);
}

}  // namespace
}  // namespace corva::sim
