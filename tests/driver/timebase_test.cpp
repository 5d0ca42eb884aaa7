#include "timebase.h"

#include <gtest/gtest.h>

#include "recording_machine.h"

namespace corva {
namespace {

using test::RecordingMachine;
using test::UsingMachine;

TEST(TickNow, CountsWholeTicksOf55Milliseconds) {
  RecordingMachine machine;
  UsingMachine use(machine);
  machine.millisecondStep = 0;
  machine.milliseconds = 54;
  EXPECT_EQ(TickNow(), 0u);
  machine.milliseconds = 55;
  EXPECT_EQ(TickNow(), 1u);
}

TEST(TickNow, KeepsCountingAcrossTheMillisecondWrap) {
  RecordingMachine machine;
  UsingMachine use(machine);
  machine.millisecondStep = 0;
  machine.milliseconds = 0xFFFFFFF0u;
  const std::uint32_t before = TickNow();
  machine.milliseconds = 100;         // 116 ms later, past the wrap
  EXPECT_EQ(TickNow() - before, 2u);  // (2^32 + 100) / 55 - 0xFFFFFFF0 / 55
}

// A thread that has read the millisecond counter and is held up before it
// compares the reading, while another thread reads the clock: its reading is
// then older than the extended value, which is no wrap of the counter.
class OvertakingMachine : public RecordingMachine {
 public:
  std::uint32_t Milliseconds() override {
    const std::uint32_t now = RecordingMachine::Milliseconds();
    if (overtake) {
      overtake = false;
      TickNow();  // the other thread, one millisecond later
    }
    return now;
  }
  bool overtake = false;
};

TEST(TickNow, AReadingOvertakenByAnotherThreadIsNoWrap) {
  OvertakingMachine machine;
  UsingMachine use(machine);
  machine.milliseconds = 1000;
  machine.overtake = true;
  EXPECT_EQ(TickNow(), 1002u / 55u);  // read again after the other thread's 1001
  EXPECT_EQ(TickNow(), 1003u / 55u);
}

// The counter reads come as low, high, low, high of a down-counter; the
// result counts upwards.
struct TimerCase {
  std::uint8_t reads[4];
  std::uint16_t word;  // the register value the result complements
};

class TimerCountTest : public ::testing::TestWithParam<TimerCase> {};

TEST_P(TimerCountTest, PairsLowAndHighBytesFromTheSameSideOfABorrow) {
  RecordingMachine machine;
  UsingMachine use(machine);
  int next = 0;
  const TimerCase c = GetParam();
  machine.reader = [&](std::uint16_t) { return c.reads[next++ % 4]; };
  EXPECT_EQ(TimerCount(), static_cast<std::uint16_t>(~c.word));
  EXPECT_EQ(machine.Reads(0x42), 4u);
}

INSTANTIATE_TEST_SUITE_P(Reads, TimerCountTest,
                         ::testing::Values(TimerCase{{0x10, 0x80, 0x08, 0x7F}, 0x8010},
                                           // the low byte borrowed between the reads
                                           TimerCase{{0x10, 0x80, 0x20, 0x7F}, 0x7F20}));

TEST(DelayMicroseconds, ProgramsChannel2AndLeavesGateAndSpeakerOff) {
  RecordingMachine machine;
  UsingMachine use(machine);
  machine.reader = [](std::uint16_t port) -> std::uint8_t { return port == 0x61 ? 0xFF : 0; };
  DelayMicroseconds(0);
  EXPECT_EQ(machine.Writes(0x43), (std::vector<std::uint8_t>{0xB6}));
  EXPECT_EQ(machine.Writes(0x61), (std::vector<std::uint8_t>{0xFD, 0xFC}));
  const auto counter = machine.Writes(0x42);
  ASSERT_GE(counter.size(), 2u);
  EXPECT_EQ(counter[0], 0xFF);
  EXPECT_EQ(counter[1], 0xFF);
}

}  // namespace
}  // namespace corva
