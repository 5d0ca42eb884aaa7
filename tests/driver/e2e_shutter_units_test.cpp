// What the camera does with the units and codes the packets carry, measured
// on the bench's clock: a relay closes for the time the relay command asks,
// an exposure lasts the time the start command asks, and a start whose
// shutter code keeps the shutter closed collects no light. The times are the
// camera's own hundredths of a second, written out here in milliseconds, so
// that a wrong unit in the layer or in the simulated head shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <vector>

#include "bench_session.h"
#include "corva/camera.h"
#include "corva/sim/bench_camera.h"
#include "corvaa32.h"
#include "layer_camera.h"

namespace corva {
namespace {

using test::BenchSession;

constexpr std::uint64_t kStepNs = 100'000;  // the bench's clock is read every 0.1 ms

// How long something the command `start` sets going lasts on the bench's
// clock: it began somewhere within the command, and it ends when `running`
// turns false. Expects `wantMs` within that span, to a step of the clock.
template <typename Start, typename Running>
void ExpectLasts(sim::Bench& bench, double wantMs, Start start, Running running) {
  const std::uint64_t before = bench.Nanoseconds();
  start();
  const std::uint64_t after = bench.Nanoseconds();
  for (int step = 0; step < 100'000'000 && running(); ++step) {
    bench.Advance(kStepNs);
  }
  const double longest = static_cast<double>(bench.Nanoseconds() - before) / 1e6;
  const double shortest = static_cast<double>(bench.Nanoseconds() - after) / 1e6;
  EXPECT_GE(wantMs, shortest - 0.1);
  EXPECT_LE(wantMs, longest);
}

struct RelayCase {
  std::uint16_t time;      // what the relay command is given
  std::uint64_t closedMs;  // how long the relay then stays closed
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.time; }

class RelayTime : public testing::TestWithParam<RelayCase> {};

// Above 255 the driver sends a sixteenth of the time with the scale flag.
TEST_P(RelayTime, IsWhatTheRelayCommandAsks) {
  BenchSession session(KindCorvaB);
  ASSERT_EQ(session.Link(), ResOk);
  RelayParams relays{{GetParam().time, 0, 0, 0}};
  ExpectLasts(
      session.bench, static_cast<double>(GetParam().closedMs),
      [&] { ASSERT_EQ(DuzUruCommand(CmdActivateRelays, &relays, nullptr), ResOk); },
      [&] { return session.head.RelayOn(0); });
}

INSTANTIATE_TEST_SUITE_P(Times, RelayTime,
                         testing::Values(RelayCase{1, 10}, RelayCase{50, 500}, RelayCase{255, 2550},
                                         RelayCase{1600, 16000}));

TEST(ExposureTime, IsWhatTheStartCommandAsksOnEveryCcd) {
  for (const int kind : {KindCorvaA, KindCorvaB, KindLumio, KindCorvaP}) {
    const int ccds = kind == KindCorvaA || kind == KindCorvaB ? 2 : 1;
    for (int ccd = 0; ccd < ccds; ++ccd) {
      BenchSession session(kind);
      ASSERT_EQ(session.Link(), ResOk);
      SCOPED_TRACE(testing::Message() << "kind " << kind << ", CCD " << ccd);
      ExpectLasts(
          session.bench, 1500.0,
          [&] { ASSERT_EQ(session.Start(static_cast<std::uint16_t>(ccd), 150), ResOk); },
          [&] { return session.head.Exposing(ccd); });
    }
  }
}

// The layer turns its seconds and milliseconds into those units.
TEST(LayerTimes, APulseAndAnExposureLastWhatTheLayerIsAsked) {
  auto sim = test::OpenLayerCamera(KindCorvaB);
  ASSERT_NE(sim, nullptr);
  GuidePulse pulse;
  pulse.duration = {std::chrono::milliseconds(730), {}, {}, {}};
  ExpectLasts(
      sim->bench(), 730.0, [&] { ASSERT_FALSE(sim->camera().StartGuide(pulse)); },
      [&] { return sim->head().RelayOn(0); });

  ExposureRequest exposure;
  exposure.duration = corva::Seconds(2.37);
  ExpectLasts(
      sim->bench(), 2370.0,
      [&] { ASSERT_FALSE(sim->camera().StartExposure(Ccd::kImaging, exposure)); },
      [&] { return sim->head().Exposing(0); });
}

// The charge of one 3 s exposure through the driver's commands,
// with `shutterCode`; with `dark` the scene holds no light at all.
sim::ChargeImage Exposed(int kind, int ccd, int shutterCode, bool dark) {
  BenchSession session(kind);
  if (dark) {
    test::UseDarkness(session.head, ccd);
  }
  EXPECT_EQ(session.Link(), ResOk);
  EXPECT_EQ(
      session.Expose(static_cast<std::uint16_t>(ccd), 300, static_cast<std::uint16_t>(shutterCode)),
      ResOk);
  return session.head.LastExposure(ccd);
}

double Brightest(const sim::ChargeImage& image) {
  return *std::max_element(image.adu.begin(), image.adu.end());
}
double Total(const sim::ChargeImage& image) {
  return std::accumulate(image.adu.begin(), image.adu.end(), 0.0);
}

// Codes 2 and 3 keep the shutter closed: the CCD collects exactly what it
// would under a sky with no light, its dark current and hot pixels. Codes
// 0 and 1 open it to the stars.
TEST(Shutter, ClosedCodesCollectTheDarkCurrentAloneOnBothCcdsOfTheDualKinds) {
  for (const int kind : {KindCorvaA, KindCorvaB}) {
    for (int ccd = 0; ccd < 2; ++ccd) {
      const sim::ChargeImage darkness = Exposed(kind, ccd, 0, true);
      for (int code = 0; code < 4; ++code) {
        const sim::ChargeImage image = Exposed(kind, ccd, code, false);
        SCOPED_TRACE(testing::Message() << "kind " << kind << ", CCD " << ccd << ", code " << code);
        if (code >= 2) {
          EXPECT_EQ(image.adu, darkness.adu);
        } else {
          EXPECT_GT(Total(image), 10 * Total(darkness));
        }
      }
    }
  }
}

// The single-CCD heads have no shutter: the code is not sent, and a dark
// frame sees the sky.
TEST(Shutter, TheSingleCcdKindsHaveNone) {
  for (const int kind : {KindLumio, KindCorvaP}) {
    EXPECT_EQ(Exposed(kind, 0, 2, false).adu, Exposed(kind, 0, 0, false).adu) << kind;
  }
}

// The layer's dark frame on a dual-CCD camera shows no stars.
TEST(Shutter, TheLayersDarkFrameHasNoStars) {
  for (const FrameType frame : {FrameType::kDark, FrameType::kBias, FrameType::kLight}) {
    auto sim = test::OpenLayerCamera(KindCorvaB);
    ASSERT_NE(sim, nullptr);
    ExposureRequest exposure;
    exposure.duration = corva::Seconds(frame == FrameType::kBias ? 0 : 3);
    exposure.frame = frame;
    ASSERT_FALSE(sim->camera().StartExposure(Ccd::kImaging, exposure));
    ASSERT_FALSE(sim->camera().WaitForExposure(Ccd::kImaging));
    const sim::ChargeImage& charge = sim->head().LastExposure(0);
    if (frame == FrameType::kLight) {
      EXPECT_GT(Brightest(charge), 10000);
    } else {
      EXPECT_LT(Brightest(charge), 3 * 2000.0) << "only hot pixels, at most 2000 ADU a second";
    }
  }
}

}  // namespace
}  // namespace corva
