// The pedestal the layer reports is the level the empty pixels really read
// at, on every CCD of every kind in every readout mode, whatever bias the
// camera's converter has: the driver's 100 (per line it adds) where it
// corrects the offset, the converter's measured bias (per sample it adds)
// where it does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "corva/camera.h"
#include "corva/sim/bench_camera.h"
#include "corva/sim/camera_head.h"

namespace corva {
namespace {

struct PedestalCase {
  int kind;
  Ccd ccd;
  double bias;
};

void PrintTo(const PedestalCase& c, std::ostream* os) {
  *os << "kind " << c.kind << ", CCD " << static_cast<int>(c.ccd) << ", bias " << c.bias;
}

class Pedestal : public testing::TestWithParam<PedestalCase> {};

double Median(std::vector<std::uint16_t> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

TEST_P(Pedestal, IsTheLevelOfTheEmptyPixelsInEveryMode) {
  const PedestalCase& c = GetParam();
  const int ccd = static_cast<int>(c.ccd);
  sim::BenchCameraOptions options = sim::BenchCameraOptions::Of(c.kind);
  options.adjust = [&](sim::Bench&, sim::CameraHead& head) {
    sim::SensorModel sensor = head.Sensor(ccd);
    sensor.bias = c.bias;
    sensor.readNoise = 1.5;
    sensor.darkRate = 0;
    sensor.hotPixels = 0;
    head.SetSensor(ccd, sensor);
    const sim::CcdLayout& layout = head.Layout(ccd);
    head.SetImage(ccd, layout.width, layout.height,
                  std::vector<float>(static_cast<std::size_t>(layout.width * layout.height)));
  };
  auto sim = sim::OpenBenchCamera(options);
  ASSERT_TRUE(sim) << sim.error().message();
  Camera& camera = (*sim)->camera();
  const CcdDescription* description = camera.identity().Find(c.ccd);
  ASSERT_NE(description, nullptr);
  ASSERT_FALSE(description->modes.empty());
  for (const ReadoutMode& mode : description->modes) {
    ReadoutRequest request;
    request.mode = mode.mode;
    request.rowsPerLine = mode.rowsPerLineChosen ? 2 : 1;
    request.window = Window{0, 0, 40, 16};
    Result<Image> image = camera.Capture(c.ccd, ExposureRequest::Of(corva::Seconds(0.01)), request);
    ASSERT_TRUE(image) << "mode " << mode.mode << ": " << image.error().message();
    ASSERT_TRUE(image->metadata.pedestal) << "mode " << mode.mode;
    // Each line or sample added brings its own rounding of the offset.
    const int added = std::max(mode.linesSummed, mode.biasesAdded);
    EXPECT_NEAR(Median(image->pixels), *image->metadata.pedestal, 1.5 * added)
        << "mode " << mode.mode;
  }
}

std::vector<PedestalCase> Cases() {
  std::vector<PedestalCase> cases;
  for (const double bias : {250.0, 1400.0}) {
    for (const int kind : {4, 5}) {
      cases.push_back({kind, Ccd::kImaging, bias});
      cases.push_back({kind, Ccd::kTracking, bias});
    }
    cases.push_back({6, Ccd::kImaging, bias});
    cases.push_back({8, Ccd::kImaging, bias});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryCcd, Pedestal, testing::ValuesIn(Cases()));

// Light far beyond what any pixel holds reads as the mode's saturation mark;
// where the converter's full scale less the offset comes first (the
// Corva-P's 12-bit samples), as that, which is no brighter than the mode's
// brightest value.
void ExpectSaturationMarks(const PedestalCase& c) {
  const int ccd = static_cast<int>(c.ccd);
  sim::BenchCameraOptions options = sim::BenchCameraOptions::Of(c.kind);
  options.adjust = [&](sim::Bench&, sim::CameraHead& head) {
    const sim::CcdLayout& layout = head.Layout(ccd);
    head.SetImage(ccd, layout.width, layout.height,
                  std::vector<float>(static_cast<std::size_t>(layout.width * layout.height), 1e9f));
  };
  auto sim = sim::OpenBenchCamera(options);
  ASSERT_TRUE(sim) << sim.error().message();
  Camera& camera = (*sim)->camera();
  for (const ReadoutMode& mode : camera.identity().Find(c.ccd)->modes) {
    ReadoutRequest request;
    request.mode = mode.mode;
    request.window = Window{0, 0, 8, 4};
    Result<Image> image = camera.Capture(c.ccd, ExposureRequest::Of(corva::Seconds(1)), request);
    ASSERT_TRUE(image) << "mode " << mode.mode << ": " << image.error().message();
    for (const std::uint16_t v : image->pixels) {
      if (c.kind == sim::kKindCorvaP) {
        ASSERT_LE(v, mode.brightest) << "mode " << mode.mode;
        ASSERT_GT(v, mode.brightest * 9 / 10) << "mode " << mode.mode;
      } else {
        ASSERT_EQ(v, mode.saturated) << "mode " << mode.mode;
      }
    }
    EXPECT_LT(mode.brightest, mode.saturated);
  }
}

TEST(Saturation, PixelsReadTheModesMark) {
  for (const PedestalCase& c : Cases()) {
    if (c.bias > 1000) continue;  // one bias is enough
    SCOPED_TRACE(testing::PrintToString(c));
    ExpectSaturationMarks(c);
  }
}

// A dark subtracted leaves the driver's pedestal, whatever the CCD.
TEST(Pedestal, ADarkSubtractedLeavesTheDriversHundred) {
  for (const int kind : {5, 6}) {
    auto sim = sim::OpenBenchCamera(sim::BenchCameraOptions::Of(kind));
    ASSERT_TRUE(sim);
    Camera& camera = (*sim)->camera();
    const Ccd ccd = kind == 5 ? Ccd::kTracking : Ccd::kImaging;
    Result<Image> dark =
        camera.Capture(ccd, ExposureRequest::Of(corva::Seconds(0.5), FrameType::kDark), {});
    ASSERT_TRUE(dark);
    ReadoutRequest request;
    request.dark = &*dark;
    Result<Image> image =
        camera.Capture(ccd, ExposureRequest::Of(corva::Seconds(0.5), FrameType::kDark), request);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->metadata.pedestal, 100);
    EXPECT_NEAR(Median(image->pixels), 100, 3);
  }
}

}  // namespace
}  // namespace corva
