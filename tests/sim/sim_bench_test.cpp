// The bench as a machine: its virtual clock, port routing and recording.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench_camera.h"
#include "camera_port.h"
#include "corva/sim/bench.h"
#include "noting_device.h"
#include "recording_machine.h"
#include "timebase.h"

namespace corva::sim {
namespace {

using test::UsingMachine;

// A port access costs 1,000 ns of virtual time by default, while a millisecond read costs 50,000
// ns and is counted separately from the accesses.
TEST(SimBench, PortAccessesAndMillisecondReadsAdvanceVirtualTime) {
  Bench bench;
  bench.Out(0x300, 1);
  EXPECT_EQ(bench.Nanoseconds(), 1'000u);
  bench.In(0x300);
  EXPECT_EQ(bench.Nanoseconds(), 2'000u);
  // The new cost applies from the next access on; time already counted stays, so 2,000 + 250 gives
  // 2,250.
  bench.SetAccessTime(250);
  bench.In(0x300);
  EXPECT_EQ(bench.Nanoseconds(), 2'250u);
  // Setting the clock is not itself an access: the total stays at 3, and only the read that
  // follows adds its 50,000 ns to the 7 ms.
  bench.SetMilliseconds(7);
  EXPECT_EQ(bench.Milliseconds(), 7u);
  EXPECT_EQ(bench.Nanoseconds(), Milliseconds(7) + 50'000);
  EXPECT_EQ(bench.AccessCount(), 3u);
  EXPECT_EQ(bench.MillisecondReads(), 1u);
}

TEST(SimBench, AThreeTickWaitAcrossTheMillisecondWrapEndsAfterAFewThousandReads) {
  Bench bench;
  UsingMachine use(bench);
  // The 32-bit counter returns to 0 after 61 ms, so a wait of at least 110 ms must cross the wrap.
  // At 50,000 ns a read, 110 to 166 ms takes roughly 2,200 to 3,320 reads.
  bench.SetMilliseconds(0xFFFFFFFFu - 60);
  const std::uint64_t start = bench.Nanoseconds();
  WaitTicks(TickNow(), 3);
  const double elapsed = static_cast<double>(bench.Nanoseconds() - start) / 1e6;
  EXPECT_GE(elapsed, 110.0);
  EXPECT_LE(elapsed, 166.0);
  EXPECT_LT(bench.Milliseconds(), 200u);  // the counter has wrapped
  EXPECT_GT(bench.MillisecondReads(), 2000u);
  EXPECT_LT(bench.MillisecondReads(), 4000u);
}

TEST(SimBench, RecordsTrafficOnlyWhileRecordingIsOn) {
  Bench bench;
  test::BenchCamera camera(bench, kKindCorvaA, 0x378);
  CameraLatchWrite(0x30, 4);
  EXPECT_TRUE(bench.Traffic().empty());

  bench.Record(true);
  const std::uint64_t start = bench.Nanoseconds();
  CameraLatchWrite(0x20, 5);
  CameraStatusRead(0x30);
  bench.In(0x61);
  bench.Record(false);
  // Recording is off again, so this write must not become an eighth event.
  bench.Out(0x378, 0);

  const std::vector<PortEvent>& traffic = bench.Traffic();
  ASSERT_EQ(traffic.size(), 7u);
  for (std::size_t i = 0; i < traffic.size(); ++i) {
    // An event carries the time after its access was charged, so the first is at start + 1,000.
    EXPECT_EQ(traffic[i].time, start + (i + 1) * 1'000);
  }
  // The latch write puts out 0x20 | 5, raises bit 7 for two writes and drops it again; the status
  // read then selects 0x30 before it reads 0x379.
  EXPECT_EQ(bench.Writes(0x378), (std::vector<std::uint8_t>{0x25, 0xA5, 0xA5, 0x25, 0x30}));
  EXPECT_EQ(traffic[5].kind, PortEvent::kIn);
  EXPECT_EQ(traffic[5].port, 0x379);
  EXPECT_EQ(traffic[6].port, 0x61);
  EXPECT_EQ(bench.Reads(0x61), (std::vector<std::uint8_t>{0x00}));
  bench.ClearTraffic();
  EXPECT_TRUE(bench.Traffic().empty());
}

using test::NotingDevice;

TEST(SimBench, AttachedDevicesSeeTheirThreeRegistersAndNothingElse) {
  Bench bench;
  NotingDevice scope;
  CameraHead& camera = bench.AddCamera(0x378, kKindCorvaB);
  bench.Attach(0x278, scope);
  EXPECT_EQ(bench.Camera(), &camera);
  EXPECT_EQ(bench.Camera(0x378), &camera);
  EXPECT_EQ(bench.Camera(0x278), nullptr);

  bench.Out(0x278, 0x12);
  bench.Out(0x27A, 0x00);
  // With bit 7 set, 0x9F addresses latch 0x10 with the nibble 0x0F.
  bench.Out(0x378, 0x9F);  // the camera's select latch, not the scope's
  EXPECT_EQ(scope.data, (std::vector<std::uint8_t>{0x12}));
  EXPECT_EQ(scope.control, (std::vector<std::uint8_t>{0x00}));
  EXPECT_EQ(bench.In(0x279), 0x5A);
  EXPECT_EQ(bench.In(0x278), 0x3C);
  EXPECT_EQ(bench.In(0x27A), 0x00);
  EXPECT_EQ(camera.LatchNibble(0x10), 0x0F);
  EXPECT_EQ(bench.In(0x3BD), 0xFF);  // nothing there

  bench.Detach(0x278);
  // A detached port reads 0xFF, like one that never had a device.
  EXPECT_EQ(bench.In(0x279), 0xFF);
  bench.Out(0x278, 0x34);
  EXPECT_EQ(scope.data.size(), 1u);

  // A camera added at a taken port replaces what was there.
  CameraHead& lumio = bench.AddCamera(0x378, kKindLumio);
  EXPECT_EQ(bench.Camera(0x378), &lumio);
}

TEST(SimBench, FollowingTheWallClockKeepsVirtualTimeFromFallingBehind) {
  Bench bench;
  const std::uint64_t virtualStart = bench.Nanoseconds();
  const auto wallStart = std::chrono::steady_clock::now();
  bench.FollowWallClock(true);
  std::chrono::steady_clock::duration wall{};
  do {
    bench.Milliseconds();
    wall = std::chrono::steady_clock::now() - wallStart;
  } while (wall < std::chrono::milliseconds(5));
  // The loop samples the wall time after its read, so one more read is needed for virtual time to
  // catch up with that sample.
  bench.Milliseconds();
  EXPECT_GE(bench.Nanoseconds() - virtualStart,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()));

  // Let go, the clock only counts accesses again.
  bench.FollowWallClock(false);
  const std::uint64_t before = bench.Nanoseconds();
  bench.Milliseconds();
  EXPECT_EQ(bench.Nanoseconds() - before, 50'000u);
}

}  // namespace
}  // namespace corva::sim
