// The simulated mount: the relays move it for as long as the camera holds
// them, the sky it carries moves on both CCDs as one pointing, and
// exposures collect the sky as it moved.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "corva/camera.h"
#include "corva/sim/bench.h"
#include "corva/sim/bench_camera.h"
#include "corva/sim/camera_head.h"
#include "corva/sim/mount.h"
#include "corvaa32.h"

namespace corva::sim {
namespace {

using namespace std::chrono_literals;

// The star images' shape around their brightest pixel: the charge-weighted
// centre and second moments over the background.
struct Shape {
  double x = 0;
  double y = 0;
  double elongation = 0;    // major over minor axis
  double angleDegrees = 0;  // of the major axis against the lines
};

Shape ShapeOf(const ChargeImage& image, int half) {
  int bx = 0;
  int by = 0;
  for (int y = half; y < image.height - half; ++y) {
    for (int x = half; x < image.width - half; ++x) {
      if (image.At(x, y) > image.At(bx, by)) {
        bx = x;
        by = y;
      }
    }
  }
  // The background: the lowest level on the box's edge.
  double background = image.At(bx - half, by - half);
  for (int d = -half; d <= half; ++d) {
    for (double v : {image.At(bx + d, by - half), image.At(bx + d, by + half),
                     image.At(bx - half, by + d), image.At(bx + half, by + d)}) {
      background = std::min(background, v);
    }
  }
  double sum = 0, sx = 0, sy = 0;
  for (int y = by - half; y <= by + half; ++y) {
    for (int x = bx - half; x <= bx + half; ++x) {
      const double v = std::max(0.0, image.At(x, y) - background);
      sum += v;
      sx += v * x;
      sy += v * y;
    }
  }
  Shape s;
  s.x = sx / sum;
  s.y = sy / sum;
  double xx = 0, yy = 0, xy = 0;
  for (int y = by - half; y <= by + half; ++y) {
    for (int x = bx - half; x <= bx + half; ++x) {
      const double v = std::max(0.0, image.At(x, y) - background);
      xx += v * (x - s.x) * (x - s.x);
      yy += v * (y - s.y) * (y - s.y);
      xy += v * (x - s.x) * (y - s.y);
    }
  }
  xx /= sum;
  yy /= sum;
  xy /= sum;
  const double mean = (xx + yy) / 2;
  const double spread = std::sqrt((xx - yy) * (xx - yy) / 4 + xy * xy);
  s.elongation = std::sqrt((mean + spread) / (mean - spread));
  s.angleDegrees = 0.5 * std::atan2(2 * xy, xx - yy) * 180 / std::numbers::pi;
  return s;
}

// A mount that moves only when a relay closes: no drift, error or seeing.
MountOptions GuideOnly(double backlash = 0) {
  MountOptions m = MountOptions::Still();
  m.guideRate = 0.5;
  m.decBacklashArcsec = backlash;
  return m;
}

constexpr double kGuideArcsecPerSecond = 0.5 * kSiderealArcsecPerSecond;

// The charge of one exposure of `ccd`, ended after `seconds`.
const ChargeImage& Expose(BenchCamera& sim, Ccd ccd, Seconds seconds) {
  Camera& camera = sim.camera();
  EXPECT_FALSE(camera.StartExposure(ccd, ExposureRequest::Of(seconds)));
  EXPECT_FALSE(camera.WaitForExposure(ccd));
  EXPECT_FALSE(camera.EndExposure(ccd));
  return sim.head().LastExposure(static_cast<int>(ccd));
}

// The driver's own relay command, in its own unit (hundredths of a second),
// moves the mount for exactly that long, on both axes at once; the layer's
// pulse in milliseconds does the same. A wrong unit on either side of the
// link fails one of the two.
TEST(Mount, RelaysMoveItForAsLongAsTheCameraHoldsThem) {
  BenchCameraOptions options = BenchCameraOptions::Of(kKindCorvaB);
  options.mount = GuideOnly();
  BenchCamera sim(options);
  LinkParams link{2, 0};
  LinkResult linked{};
  ASSERT_EQ(DuzUruCommand(CmdLink, &link, &linked), ResOk);
  Mount& mount = *sim.head().MountModel();

  RelayParams relays{{30, 0, 0, 50}};  // north 0.3 s, west 0.5 s
  ASSERT_EQ(DuzUruCommand(CmdActivateRelays, &relays, nullptr), ResOk);
  sim.bench().Advance(2'000'000'000);
  Mount::Offset o = mount.At(sim.bench().Nanoseconds());
  EXPECT_NEAR(o.ra, 0.5 * kGuideArcsecPerSecond, 1e-6);
  EXPECT_NEAR(o.dec, 0.3 * kGuideArcsecPerSecond, 1e-6);

  ASSERT_FALSE(sim.Link());
  ASSERT_FALSE(sim.camera().Guide(GuideDirection::kEast, 250ms));
  ASSERT_FALSE(sim.camera().Guide(GuideDirection::kSouth, 100ms));
  o = mount.At(sim.bench().Nanoseconds());
  EXPECT_NEAR(o.ra, 0.25 * kGuideArcsecPerSecond, 1e-6);
  EXPECT_NEAR(o.dec, 0.2 * kGuideArcsecPerSecond, 1e-6);
}

// Dec reversal takes up the gears' play before the mount moves: the first
// move north (the gears last went south) and every change of direction.
TEST(Mount, DecBacklashIsTakenUpWhenTheMotionReverses) {
  constexpr double kBacklash = 2.0;
  BenchCameraOptions options = BenchCameraOptions::Of(kKindCorvaA);
  options.mount = GuideOnly(kBacklash);
  auto sim = OpenBenchCamera(options);
  ASSERT_TRUE(sim);
  Camera& camera = (*sim)->camera();
  Mount& mount = *(*sim)->head().MountModel();
  auto dec = [&] { return mount.At((*sim)->bench().Nanoseconds()).dec; };
  const double pulse = kGuideArcsecPerSecond * 0.5;  // 3.76" per 500 ms
  ASSERT_FALSE(camera.Guide(GuideDirection::kNorth, 500ms));
  EXPECT_NEAR(dec(), pulse - kBacklash, 1e-6);
  ASSERT_FALSE(camera.Guide(GuideDirection::kNorth, 500ms));
  EXPECT_NEAR(dec(), 2 * pulse - kBacklash, 1e-6);
  ASSERT_FALSE(camera.Guide(GuideDirection::kSouth, 500ms));
  EXPECT_NEAR(dec(), pulse, 1e-6);
  // RA has no play.
  ASSERT_FALSE(camera.Guide(GuideDirection::kWest, 500ms));
  ASSERT_FALSE(camera.Guide(GuideDirection::kEast, 500ms));
  EXPECT_NEAR(mount.At((*sim)->bench().Nanoseconds()).ra, 0, 1e-6);
}

// The mount standing still leaves every image as it was without one.
TEST(Mount, StandingStillChangesNoImage) {
  for (int kind : {kKindCorvaB, kKindLumio}) {
    std::vector<std::vector<std::uint16_t>> pixels;
    for (bool mount : {false, true}) {
      BenchCameraOptions options = BenchCameraOptions::Of(kind);
      if (mount) options.mount = MountOptions::Still();
      auto sim = OpenBenchCamera(options);
      ASSERT_TRUE(sim);
      Result<Image> image = (*sim)->camera().Capture(Ccd::kImaging, ExposureRequest::Of(5s), {});
      ASSERT_TRUE(image) << image.error().message();
      pixels.push_back(image->pixels);
    }
    EXPECT_TRUE(pixels[0] == pixels[1]) << kind;
  }
}

// The bench's CCDs have the pixel pitch the driver reports for them, so the
// focal plane's motion is the same in each CCD's pixels as the layer sees
// them.
TEST(Mount, TheCcdsPitchIsTheOneTheDriverReports) {
  for (const KindNames& k : Kinds()) {
    auto sim = OpenBenchCamera(BenchCameraOptions::Of(static_cast<int>(k.kind)));
    ASSERT_TRUE(sim);
    const Identity& id = (*sim)->camera().identity();
    for (std::size_t c = 0; c < id.ccds.size(); ++c) {
      const CcdLayout& layout = (*sim)->head().Layout(static_cast<int>(c));
      EXPECT_DOUBLE_EQ(layout.pixelWidthMicrons, id.ccds[c].pixelWidthMicrons) << k.name << c;
      EXPECT_DOUBLE_EQ(layout.pixelHeightMicrons, id.ccds[c].pixelHeightMicrons) << k.name << c;
    }
  }
}

BenchCameraOptions FaintSky(MountOptions mount) {
  BenchCameraOptions options = BenchCameraOptions::Of(kKindCorvaB);
  options.mount = mount;
  options.adjust = [](Bench&, CameraHead& head) {
    for (int ccd = 0; ccd < head.CcdCount(); ++ccd) {
      SkyOptions sky;
      sky.seed = static_cast<std::uint32_t>(ccd + 1);
      sky.brightest = 0.004;  // unsaturated for a minute
      sky.stars = 1;          // the brightest alone
      head.SetSky(ccd, sky);
      SensorModel sensor = head.Sensor(ccd);
      sensor.hotPixels = 0;  // the brightest spot is a star
      head.SetSensor(ccd, sensor);
    }
  };
  return options;
}

// Drift trails the stars along the direction the camera's angle gives;
// darks collect no sky however the mount moves.
TEST(Mount, AnExposureCollectsTheSkyAsItMoved) {
  MountOptions drifting = MountOptions::Still();
  drifting.driftRaArcsecPerSecond = 0.6;  // 36" (about 19 pixels) a minute
  drifting.rotationDegrees = 30;
  std::vector<Shape> shapes;
  std::vector<std::vector<float>> darks;
  for (const MountOptions& mount : {MountOptions::Still(), drifting}) {
    auto sim = OpenBenchCamera(FaintSky(mount));
    ASSERT_TRUE(sim);
    shapes.push_back(ShapeOf(Expose(**sim, Ccd::kImaging, 60s), 25));
    Camera& camera = (*sim)->camera();
    ASSERT_FALSE(camera.StartExposure(Ccd::kImaging, ExposureRequest::Of(60s, FrameType::kDark)));
    ASSERT_FALSE(camera.WaitForExposure(Ccd::kImaging));
    ASSERT_FALSE(camera.EndExposure(Ccd::kImaging));
    darks.push_back((*sim)->head().LastExposure(0).adu);
  }
  EXPECT_LT(shapes[0].elongation, 1.1);
  EXPECT_GT(shapes[1].elongation, 1.35);
  EXPECT_NEAR(shapes[1].angleDegrees, 30, 2);
  EXPECT_TRUE(darks[0] == darks[1]);
}

// A guide pulse moves the stars on both CCDs by the same distance on the
// focal plane: each CCD's pixels times its pitch.
TEST(Mount, BothCcdsSeeOnePointing) {
  MountOptions mount = GuideOnly();
  mount.rotationDegrees = 35;
  auto sim = OpenBenchCamera(FaintSky(mount));
  ASSERT_TRUE(sim);
  auto centres = [&] {
    const Shape imaging = ShapeOf(Expose(**sim, Ccd::kImaging, 5s), 12);
    const Shape tracking = ShapeOf(Expose(**sim, Ccd::kTracking, 5s), 12);
    return std::array<Shape, 2>{imaging, tracking};
  };
  const auto before = centres();
  ASSERT_FALSE((*sim)->camera().Guide(GuideDirection::kWest, 2000ms));
  const auto after = centres();
  const double arcsec = 2.0 * kGuideArcsecPerSecond;
  const double microns = arcsec * mount.focalLengthMm * 1000 / 206264.806;
  const double angle = 35 * std::numbers::pi / 180;
  const std::array<std::pair<double, double>, 2> pitch{{{9, 9}, {13.75, 16}}};
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_NEAR((after[c].x - before[c].x) * pitch[c].first, microns * std::cos(angle),
                0.02 * microns)
        << c;
    EXPECT_NEAR((after[c].y - before[c].y) * pitch[c].second, microns * std::sin(angle),
                0.02 * microns)
        << c;
  }
}

}  // namespace
}  // namespace corva::sim
