// The guider on the simulated mount: star selection, calibration against
// the mount's configured rates and angle, the guide loop holding the star
// to the seeing's limit, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "corva/camera.h"
#include "corva/guider.h"
#include "corva/sim/bench_camera.h"
#include "corva/sim/camera_head.h"
#include "corva/sim/mount.h"

namespace corva {
namespace {

using namespace std::chrono_literals;
using sim::BenchCameraOptions;
using sim::MountOptions;

// One bright star on the tracking CCD, the default imaging sky.
BenchCameraOptions OneGuideStar(int kind, MountOptions mount) {
  BenchCameraOptions options = BenchCameraOptions::Of(kind);
  options.mount = mount;
  options.adjust = [](sim::Bench&, sim::CameraHead& head) {
    sim::SkyOptions sky;
    sky.seed = 2;
    sky.stars = 1;
    sky.brightest = 0.02;  // bright, unsaturated in a second
    head.SetSky(1, sky);
  };
  return options;
}

// The motion a second of pulse gives on the tracking CCD, as the mount is
// set up: through the focal length and the camera's angle onto the focal
// plane, then in the CCD's pixels.
std::array<double, 2> Expected(const MountOptions& m, double ra, double dec,
                               const sim::CcdLayout& layout) {
  const double arcsec = m.guideRate * sim::kSiderealArcsecPerSecond;
  const double microns = arcsec * m.focalLengthMm * 1000 / 206264.806;
  const double a = m.rotationDegrees * std::numbers::pi / 180;
  const double x = microns * (std::cos(a) * ra - std::sin(a) * dec);
  const double y = microns * (std::sin(a) * ra + std::cos(a) * dec);
  return {x / layout.pixelWidthMicrons, y / layout.pixelHeightMicrons};
}

class GuiderOnEveryDualKind : public ::testing::TestWithParam<int> {};

// Calibration finds the rates and the angle the mount is set up with,
// within a few percent, the Dec play notwithstanding.
TEST_P(GuiderOnEveryDualKind, CalibrationRecoversTheMountsRatesAndAngle) {
  MountOptions mount = MountOptions{};
  mount.rotationDegrees = 27;
  mount.decBacklashArcsec = 4;
  auto sim = sim::OpenBenchCamera(OneGuideStar(GetParam(), mount));
  ASSERT_TRUE(sim);
  Guider guider((*sim)->camera());
  Result<GuideStar> star = guider.SelectStar();
  ASSERT_TRUE(star) << star.error().message();
  Result<GuideCalibration> c = guider.Calibrate();
  ASSERT_TRUE(c) << c.error().message();
  const sim::CcdLayout& layout = (*sim)->head().Layout(1);
  const auto west = Expected(mount, 1, 0, layout);
  const auto north = Expected(mount, 0, 1, layout);
  const double westRate = std::hypot(west[0], west[1]);
  const double northRate = std::hypot(north[0], north[1]);
  EXPECT_NEAR(c->WestRate(), westRate, 0.04 * westRate);
  EXPECT_NEAR(c->NorthRate(), northRate, 0.04 * northRate);
  const double westAngle = std::atan2(west[1], west[0]) * 180 / std::numbers::pi;
  const double northAngle = std::atan2(north[1], north[0]) * 180 / std::numbers::pi;
  EXPECT_NEAR(c->westAngleDegrees, westAngle, 2);
  EXPECT_NEAR(c->northAngleDegrees, northAngle, 2);
  // The text form keeps it.
  std::optional<GuideCalibration> again = GuideCalibration::Parse(c->Text());
  ASSERT_TRUE(again);
  EXPECT_NEAR(again->WestRate(), c->WestRate(), 1e-5);
  EXPECT_NEAR(again->northAngleDegrees, c->northAngleDegrees, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(BothDualKinds, GuiderOnEveryDualKind,
                         ::testing::Values(sim::kKindCorvaA, sim::kKindCorvaB));

// On the default mount the guider holds the star to little more than the
// seeing moves it, and dithering moves the lock and settles again.
TEST(Guider, HoldsTheStarToTheSeeingsLimit) {
  const MountOptions mount{};
  auto sim = sim::OpenBenchCamera(OneGuideStar(sim::kKindCorvaB, mount));
  ASSERT_TRUE(sim);
  Camera& camera = (*sim)->camera();
  GuiderOptions options;
  options.settleTime = 5s;
  Guider guider(camera, options);
  ASSERT_TRUE(guider.SelectStar());
  ASSERT_TRUE(guider.Calibrate());
  std::mutex m;
  std::vector<GuideStep> log;
  ASSERT_FALSE(guider.Start([&](const GuideStep& s) {
    const std::lock_guard<std::mutex> hold(m);
    log.push_back(s);
  }));
  ASSERT_FALSE(guider.WaitSettled(120s));
  // 150 steps (some five minutes on the camera's clock) from the 50th on.
  constexpr std::size_t kFirst = 50;
  constexpr std::size_t kSteps = 150;
  for (;;) {
    {
      const std::lock_guard<std::mutex> hold(m);
      if (log.size() >= kFirst + kSteps || !guider.guiding()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(guider.Dither(3, 120s));
  guider.Stop();
  ASSERT_GE(log.size(), kFirst + kSteps);
  double ra = 0;
  double dec = 0;
  for (std::size_t i = kFirst; i < kFirst + kSteps; ++i) {
    EXPECT_FALSE(log[i].lost);
    ra += log[i].raError * log[i].raError;
    dec += log[i].decError * log[i].decError;
  }
  const double rms = std::sqrt((ra + dec) / kSteps);
  // The seeing's jitter on the tracking CCD, per axis.
  const sim::CcdLayout& layout = (*sim)->head().Layout(1);
  const double microns = mount.seeingArcsec * mount.focalLengthMm * 1000 / 206264.806;
  const double jitter =
      std::hypot(microns / layout.pixelWidthMicrons, microns / layout.pixelHeightMicrons);
  EXPECT_LT(rms, 1.3 * jitter);
  const GuideStats stats = guider.Stats();
  EXPECT_GT(stats.steps, 0);
  EXPECT_LT(stats.totalRms, 3 * jitter);  // the dither's settling included
  // One log line per step, with the header's columns.
  ASSERT_FALSE(log.empty());
  const auto columns = [](const std::string& line) {
    return std::count(line.begin(), line.end(), ',');
  };
  EXPECT_EQ(columns(GuideLogLine(log.back())), columns(GuideLogHeader()));
}

// Guiding goes on through a full-frame readout of the imaging CCD on
// another thread: the guide frames and pulses go in between its lines, so
// no guide step comes later than its cycle and a few lines.
TEST(Guider, GuidesOnThroughAFullFrameReadout) {
  auto sim = sim::OpenBenchCamera(OneGuideStar(sim::kKindCorvaB, MountOptions{}));
  ASSERT_TRUE(sim);
  Camera& camera = (*sim)->camera();
  Guider guider(camera);
  ASSERT_TRUE(guider.SelectStar());
  ASSERT_TRUE(guider.Calibrate());
  std::mutex m;
  std::vector<double> steps;  // when each step's frame ended, on the camera's clock
  const double origin = camera.clock().Now().count();  // guiding's time 0, near enough
  ASSERT_FALSE(guider.Start([&](const GuideStep& s) {
    const std::lock_guard<std::mutex> hold(m);
    steps.push_back(origin + s.time.count());
  }));
  ASSERT_FALSE(guider.WaitSettled(120s));
  ASSERT_FALSE(camera.StartExposure(Ccd::kImaging, ExposureRequest::Of(10s)));
  ASSERT_FALSE(camera.WaitForExposure(Ccd::kImaging));
  ASSERT_FALSE(camera.EndExposure(Ccd::kImaging));
  std::vector<double> lines;  // when each line was in
  ReadoutRequest readout;
  readout.progress = [&](int done, int) {
    if (done > 0) lines.push_back(camera.clock().Now().count());
    return true;
  };
  Result<Image> image = camera.ReadOut(Ccd::kImaging, readout);
  guider.Stop();
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(lines.size(), 1020u);

  const std::lock_guard<std::mutex> hold(m);
  const double line = (lines.back() - lines.front()) / static_cast<double>(lines.size() - 1);
  // The guide cycle before the readout, and the steps during it.
  std::vector<double> before;
  std::vector<double> during;
  for (std::size_t i = 1; i < steps.size(); ++i) {
    const double gap = steps[i] - steps[i - 1];
    if (steps[i] < lines.front()) before.push_back(gap);
    if (steps[i - 1] >= lines.front() && steps[i] <= lines.back()) during.push_back(gap);
  }
  ASSERT_GT(before.size(), 5u);
  std::sort(before.begin(), before.end());
  const double cycle = before[before.size() / 2];
  ASSERT_GT(during.size(), 10u) << "the readout spans many guide steps";
  EXPECT_LT(*std::max_element(during.begin(), during.end()), cycle + 5 * line)
      << "cycle " << cycle << " s, a line " << line << " s";
}

// What the guider refuses, each with its own error.
TEST(Guider, RefusesWhatItCannotGuide) {
  {
    auto sim = sim::OpenBenchCamera(BenchCameraOptions::Of(sim::kKindLumio));
    ASSERT_TRUE(sim);
    Guider guider((*sim)->camera());
    EXPECT_EQ(guider.SelectStar().error(), Errc::kNoSuchCcd);
    EXPECT_EQ(guider.Calibrate().error(), Errc::kNoSuchCcd);
    EXPECT_EQ(guider.Start(), Errc::kNoSuchCcd);
  }
  {
    // The relays move nothing: the calibration says so.
    MountOptions stuck = MountOptions::Still();
    auto sim = sim::OpenBenchCamera(OneGuideStar(sim::kKindCorvaB, stuck));
    ASSERT_TRUE(sim);
    Guider guider((*sim)->camera());
    EXPECT_EQ(guider.Start(), Errc::kNotCalibrated);
    ASSERT_TRUE(guider.SelectStar());
    EXPECT_EQ(guider.Calibrate().error(), Errc::kGuideMotionTooSmall);
  }
  {
    // North and east on one axis: a relay wired to the wrong direction.
    MountOptions miswired = MountOptions::Still();
    miswired.guideRate = 0.5;
    miswired.relays[0] = sim::MountMotion::kWest;  // the north relay moves RA
    auto sim = sim::OpenBenchCamera(OneGuideStar(sim::kKindCorvaB, miswired));
    ASSERT_TRUE(sim);
    Guider guider((*sim)->camera());
    ASSERT_TRUE(guider.SelectStar());
    EXPECT_EQ(guider.Calibrate().error(), Errc::kGuideAxesNotOrthogonal);
  }
  {
    // No star on the tracking CCD.
    BenchCameraOptions dark = BenchCameraOptions::Of(sim::kKindCorvaA);
    dark.adjust = [](sim::Bench&, sim::CameraHead& head) {
      sim::SkyOptions sky;
      sky.stars = 0;
      head.SetSky(1, sky);
    };
    auto sim = sim::OpenBenchCamera(dark);
    ASSERT_TRUE(sim);
    Guider guider((*sim)->camera());
    EXPECT_EQ(guider.SelectStar().error(), Errc::kNoGuideStar);
  }
}

// A star that goes away is reported lost, and guiding picks it up again
// when it comes back.
TEST(Guider, ALostStarIsReportedAndRecovered) {
  MountOptions mount = MountOptions::Still();
  mount.guideRate = 0.5;
  auto sim = sim::OpenBenchCamera(OneGuideStar(sim::kKindCorvaB, mount));
  ASSERT_TRUE(sim);
  Guider guider((*sim)->camera());
  ASSERT_TRUE(guider.SelectStar());
  ASSERT_TRUE(guider.Calibrate());
  ASSERT_FALSE(guider.Start());
  ASSERT_FALSE(guider.WaitSettled(60s));
  // Clouds: no star at all.
  sim::SkyOptions clouds;
  clouds.stars = 0;
  {
    DriverLock lock;
    (*sim)->head().SetSky(1, clouds);
  }
  EXPECT_EQ(guider.WaitSettled(60s), Errc::kStarLost);
  EXPECT_TRUE(guider.LastStep() && guider.LastStep()->lost);
  {
    DriverLock lock;
    OneGuideStar(sim::kKindCorvaB, mount).adjust((*sim)->bench(), (*sim)->head());
  }
  EXPECT_FALSE(guider.WaitSettled(60s));
  guider.Stop();
  EXPECT_GT(guider.Stats().lost, 0);
}

}  // namespace
}  // namespace corva
