// A converter whose busy line never drops, end to end: every command that
// clocks a CCD gives up with ResAdTimeout after its first pulse and leaves
// the state an application may rely on; once the converter recovers, the
// camera works again.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "bench_session.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "platform.h"

namespace corva {
namespace {

using test::BenchSession;
using test::ModeWord;

constexpr std::uint8_t kPktStartExposure = 0;

bool StartSent(const sim::CameraHead& head) {
  const auto& packets = head.Packets();
  return std::any_of(packets.begin(), packets.end(),
                     [](const sim::PacketRecord& p) { return p.type == kPktStartExposure; });
}

class StuckBusy : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_EQ(session.Link(), ResOk); }
  BenchSession session{GetParam()};
};

TEST_P(StuckBusy, StartSendsNoStartPacketAndLeavesTheCcdIdle) {
  if (GetParam() == KindLumio) {
    // The Lumio's start neither clears nor calibrates: it clocks nothing.
    session.head.SetBusyStuck(true);
    EXPECT_EQ(session.Start(0, 50), ResOk);
    EXPECT_TRUE(session.head.Exposing(0));
    return;
  }
  driverState.readout.offsetImaging = 77;
  driverState.readout.offsetKind8 = 66;
  session.head.SetBusyStuck(true);
  EXPECT_EQ(session.Start(0, 50), ResAdTimeout);
  EXPECT_FALSE(StartSent(session.head));
  EXPECT_FALSE(session.head.Exposing(0));
  EXPECT_EQ(session.Query(CmdStartExposure), 0x0000);
  // A clear or calibration that fails stores no offset.
  EXPECT_EQ(driverState.readout.offsetImaging, 77);
  EXPECT_EQ(driverState.readout.offsetKind8, 66);
  if (GetParam() == KindCorvaA || GetParam() == KindCorvaB) {
    EXPECT_EQ(session.head.Led(), 2);  // the outputs went out before the clear
  }
  // Only the first pulse went out.
  const sim::CcdCounters& counters = session.head.Counters(0);
  EXPECT_EQ(counters.pulses + counters.bursts, 1u);

  session.head.SetBusyStuck(false);
  EXPECT_EQ(session.Expose(0, 10), ResOk);
}

TEST_P(StuckBusy, EndReturnsTheCcdToIdleAllTheSame) {
  ASSERT_EQ(session.Start(0, 1000), ResOk);
  session.head.SetBusyStuck(true);
  EXPECT_EQ(session.End(0x8000), ResAdTimeout);
  EXPECT_FALSE(session.head.Exposing(0));
  EXPECT_EQ(session.Query(CmdStartExposure), 0x0000);
}

TEST_P(StuckBusy, ReadoutDumpAndReadOffsetTimeOut) {
  ASSERT_EQ(session.Expose(0, 10), ResOk);
  session.head.SetBusyStuck(true);
  std::vector<std::uint16_t> pixels;
  EXPECT_EQ(session.ReadLine(0, ModeWord(0), 0, 20, pixels), ResAdTimeout);
  EXPECT_EQ(platform::GetPriorityClass(), platform::kNormalPriorityClass);
  EXPECT_EQ(platform::GetThreadPriority(), platform::kThreadPriorityNormal);
  EXPECT_EQ(session.DumpLines(0, ModeWord(0), 3), ResAdTimeout);

  driverState.readout.offsetImaging = 77;
  ReadOffsetParams params{0};
  ReadOffsetResult result{0xBEEF};
  EXPECT_EQ(DuzUruCommand(CmdReadOffset, &params, &result), ResAdTimeout);
  EXPECT_EQ(result.offsetAverage, 0xBEEF);
  EXPECT_EQ(driverState.readout.offsetImaging, 77);

  session.head.SetBusyStuck(false);
  EXPECT_EQ(session.ReadLine(0, ModeWord(0), 0, 20, pixels), ResOk);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StuckBusy,
                         ::testing::Values(KindCorvaA, KindCorvaB, KindLumio, KindCorvaP));

TEST(StuckBusyTracking, StartAndReadoutTimeOut) {
  BenchSession session(KindCorvaA);
  ASSERT_EQ(session.Link(), ResOk);
  session.head.SetBusyStuck(true);
  EXPECT_EQ(session.Start(1, 50), ResAdTimeout);
  EXPECT_FALSE(StartSent(session.head));
  EXPECT_EQ(session.Query(CmdStartExposure), 0x0000);
  std::vector<std::uint16_t> pixels;
  EXPECT_EQ(session.ReadLine(1, ModeWord(1), 0, 20, pixels), ResAdTimeout);
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0), 20);  // nothing digitised
}

// A deferred start whose clear failed is not armed: a later status query with
// the hold flag clear starts nothing.
TEST(StuckBusyDeferred, FailedPreparationArmsNoDeferredStart) {
  BenchSession session(KindCorvaA);
  ASSERT_EQ(session.Link(), ResOk);
  session.head.SetBusyStuck(true);
  EXPECT_EQ(session.Start(0, 0x80000000u | 50), ResAdTimeout);
  session.head.SetBusyStuck(false);
  EXPECT_EQ(session.Query(CmdStartExposure), 0x0000);
  EXPECT_FALSE(StartSent(session.head));
  EXPECT_FALSE(session.head.Exposing(0));
}

}  // namespace
}  // namespace corva
