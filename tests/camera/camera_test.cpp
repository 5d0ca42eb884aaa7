// The camera layer end to end against the bench: link and identity, and an
// image of every kind.
#include "corva/camera.h"

#include <gtest/gtest.h>

#include <string>

#include "bench_session.h"
#include "corva/sim/bench_camera.h"
#include "driver_state.h"

namespace corva {
namespace {

using sim::BenchCamera;
using sim::BenchCameraOptions;

// Links a simulated camera of each kind in the table and checks how it describes itself and the
// light image it takes. The later tests cover what a caller may rely on: a Camera that was moved
// from, the limit of one live link, and a calibration shared with its user. The tests that link a
// camera reset the driver's state first, because the driver's single link must be free. The rest
// check the time text, the port choice and an error without a cause, and need no camera.
struct KindCase {
  int kind;
  CameraKind expected;
  std::string name;
  int ccds;
  int width;
  int height;
  double pixelMicrons;
  int modes;
  std::string label;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.label; }

class CameraKinds : public ::testing::TestWithParam<KindCase> {
 protected:
  void SetUp() override { ResetDriverState(); }
};

TEST_P(CameraKinds, LinksAndDescribesItsCcds) {
  const KindCase& c = GetParam();
  auto sim = sim::OpenBenchCamera(BenchCameraOptions::Of(c.kind));
  ASSERT_TRUE(sim) << sim.error().message();
  const Identity& id = (*sim)->camera().identity();
  EXPECT_EQ(id.kind, c.expected);
  EXPECT_EQ(id.name, c.name);
  // Stops the test on a wrong count, since the entries are indexed below.
  ASSERT_EQ(static_cast<int>(id.ccds.size()), c.ccds);
  const CcdDescription& imaging = id.ccds[0];
  EXPECT_EQ(imaging.width, c.width);
  EXPECT_EQ(imaging.height, c.height);
  EXPECT_DOUBLE_EQ(imaging.pixelWidthMicrons, c.pixelMicrons);
  EXPECT_EQ(static_cast<int>(imaging.modes.size()), c.modes);
  EXPECT_GT(imaging.gain, 0.0);
  // Both dual kinds have the same tracking CCD, so its numbers stand here and not in the table.
  // Its second mode bins by 2, so 190 columns become 95.
  if (c.ccds == 2) {
    const CcdDescription& tracking = id.ccds[1];
    EXPECT_EQ(tracking.width, 190);
    EXPECT_EQ(tracking.height, 162);
    EXPECT_DOUBLE_EQ(tracking.pixelWidthMicrons, 13.75);
    EXPECT_DOUBLE_EQ(tracking.pixelHeightMicrons, 16.0);
    ASSERT_EQ(tracking.modes.size(), 2u);
    EXPECT_EQ(tracking.modes[1].width, 95);
    EXPECT_EQ(tracking.modes[1].xBinning, 2);
  }
}

TEST_P(CameraKinds, TakesALightImageOfTheWholeCcd) {
  const KindCase& c = GetParam();
  auto sim = sim::OpenBenchCamera(BenchCameraOptions::Of(c.kind));
  ASSERT_TRUE(sim) << sim.error().message();
  // The pattern has to be on the head before the capture, which records its charge.
  test::UsePattern((*sim)->head(), 0, 2000.0f);
  Camera& camera = (*sim)->camera();
  Result<Image> image = camera.Capture(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1.0)), {});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, c.width);
  EXPECT_EQ(image->height, c.height);
  EXPECT_EQ(image->pixels.size(), static_cast<std::size_t>(c.width * c.height));
  // Empty pixels sit at the driver's pedestal where it corrects the offset,
  // else at the converter's bias, which the layer measured.
  ASSERT_TRUE(image->metadata.pedestal);
  const int pedestal = *image->metadata.pedestal;
  // Only the Lumio is compared with the converter's bias here. One count either way allows for
  // rounding to a whole number.
  EXPECT_NEAR(pedestal, c.expected == CameraKind::kLumio ? (*sim)->head().Bias(0) : 100, 1);
  EXPECT_EQ(image->metadata.kind, c.expected);
  EXPECT_DOUBLE_EQ(image->metadata.duration.count(), 1.0);
  ASSERT_TRUE(image->metadata.cooling.has_value());
  EXPECT_FALSE(image->metadata.cooling->ccdCelsius.has_value());  // no calibration given
  // Top row first: the pattern's charge at (x, y) is in pixel (x, y).
  const sim::ChargeImage& charge = (*sim)->head().LastExposure(0);
  // The first and last rows and columns are included, so a flipped or shifted image fails. The
  // tolerance grows with the light: a charge of 2000 may be off by 30 + 40 = 70.
  for (int y : {0, c.height / 2, c.height - 1}) {
    for (int x : {0, c.width / 3, c.width - 1}) {
      EXPECT_NEAR(image->at(x, y) - pedestal, charge.At(x, y), 30.0 + charge.At(x, y) * 0.02)
          << "pixel " << x << "," << y;
    }
  }
}

TEST(CameraTime, UtcTextIsTheFitsFormToTheMillisecond) {
  using namespace std::chrono;
  // The last three digits of the count are the milliseconds and must appear unrounded. The epoch
  // below checks that zeros are padded to full width.
  EXPECT_EQ(UtcText(system_clock::time_point(milliseconds(1'766'626'546'123))),
            "2025-12-25T01:35:46.123");
  EXPECT_EQ(UtcText(system_clock::time_point()), "1970-01-01T00:00:00.000");
}

class CameraContract : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriverState(); }
};

TEST_F(CameraContract, AMovedFromCameraAnswersNotLinkedAndSendsNothing) {
  auto sim = sim::OpenBenchCamera(BenchCameraOptions::Of(sim::kKindCorvaB));
  ASSERT_TRUE(sim);
  // Only the Camera moves out. The bench stays with sim, so its head can still count packets, and
  // the reference below names the emptied object inside it.
  Camera moved = std::move((*sim)->camera());
  Camera& from = (*sim)->camera();  // NOLINT: the moved-from object is what is tested
  const std::size_t packets = (*sim)->head().Packets().size();
  // Held as a std::error_code so that one value compares with both the calls that return a code
  // and those that return a Result.
  const std::error_code notLinked = Errc::kNotLinked;
  EXPECT_EQ(from.StartExposure(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1))), notLinked);
  EXPECT_EQ(from.Progress(Ccd::kImaging).error(), notLinked);
  EXPECT_EQ(from.WaitForExposure(Ccd::kImaging), notLinked);
  EXPECT_EQ(from.EndExposure(Ccd::kImaging), notLinked);
  EXPECT_EQ(from.ReadOut(Ccd::kImaging, {}).error(), notLinked);
  EXPECT_EQ(from.Shape(Ccd::kImaging, {}).error(), notLinked);
  EXPECT_EQ(from.Eeprom().error(), notLinked);
  EXPECT_EQ(from.Cooling().error(), notLinked);
  EXPECT_EQ(from.Regulate(2000), notLinked);
  EXPECT_EQ(from.Guide(GuideDirection::kNorth, std::chrono::milliseconds(100)), notLinked);
  EXPECT_EQ(from.SetFan(true), notLinked);
  EXPECT_EQ(from.SendAccessoryBytes({}).error(), notLinked);
  // The plain getters have no way to report an error, so they answer with an empty identity and a
  // null calibration.
  EXPECT_EQ(from.identity().ccds.size(), 0u);
  EXPECT_EQ(from.temperatureCalibration(), nullptr);
  EXPECT_EQ((*sim)->head().Packets().size(), packets) << "a moved-from camera reached the camera";
  // The camera it moved into works.
  EXPECT_FALSE(moved.Cooling().error());
}

TEST_F(CameraContract, ASecondLinkWhileOneCameraLivesIsRefused) {
  auto first = sim::OpenBenchCamera(BenchCameraOptions::Of(sim::kKindCorvaB));
  ASSERT_TRUE(first);
  // Uses the port and clock of the first bench, so the refusal comes from the live link and not
  // from a missing camera.
  Result<Camera> second = Camera::Link((*first)->port(), (*first)->clock());
  EXPECT_EQ(second.error(), Errc::kAlreadyLinked);
  EXPECT_NE(second.error().message().find("one at a time"), std::string::npos);
  // Moved, it is still the one linked camera; ended, another may link.
  Camera kept = std::move((*first)->camera());
  // The link goes with the object: the emptied camera left in the bench does not free the driver.
  EXPECT_EQ(Camera::Link((*first)->port(), (*first)->clock()).error(), Errc::kAlreadyLinked);
  // Source and target are the same object here, and the link has to survive that for the next line
  // to hand it on.
  kept = std::move(kept);
  { Camera ended = std::move(kept); }
  // The camera that held the link was destroyed at the end of the block above. The bench must
  // still be alive, as the port and clock are its own.
  Result<Camera> again = Camera::Link((*first)->port(), (*first)->clock());
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(CameraContract, TheCalibrationHandedOutOutlivesItsReplacement) {
  auto sim = sim::OpenBenchCamera(BenchCameraOptions::Of(sim::kKindCorvaB));
  ASSERT_TRUE(sim);
  Camera& camera = (*sim)->camera();
  camera.SetTemperatureCalibration(std::make_shared<LinearCalibration>(58.4, -0.025));
  // This shared pointer keeps the calibration alive after the camera drops it. With a plain
  // pointer the Reading call below would use a destroyed object.
  const std::shared_ptr<const TemperatureCalibration> held = camera.temperatureCalibration();
  camera.SetTemperatureCalibration(nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->Reading(0.0).has_value());
  EXPECT_EQ(camera.temperatureCalibration(), nullptr);
}

TEST(CameraPortChoice, TheUsualPortsAreChosenByTheirSelectors) {
  const struct {
    std::uint16_t base;
    std::uint16_t selector;
  } cases[] = {{0x3BC, 1}, {0x378, 2}, {0x278, 3}, {0x2BC, 0}, {0xD010, 0}};
  // The three usual bases get selectors 1 to 3 and other bases get 0. Address must return the base
  // in both cases, so an unusual port is not lost.
  for (const auto& c : cases) {
    const CameraPort port = CameraPort::Of(c.base);
    EXPECT_EQ(port.selector, c.selector) << c.base;
    EXPECT_EQ(port.Address(), c.base);
  }
}

TEST(CameraResult, AFailureWithoutACauseSaysSo) {
  // An empty error code reads as success. Kept as it is, it would make a failed Result whose
  // error() looks like no error, so kNoCause takes its place.
  const Result<int> r{std::error_code{}};
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), Errc::kNoCause);
}

// The label names the test because the camera's own name has spaces and slashes, which GoogleTest
// does not accept there.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, CameraKinds,
    ::testing::Values(KindCase{4, CameraKind::kCorvaA, "Nerith Corva-A Dual CCD Camera", 2, 765,
                               510, 9.0, 9, "CorvaA"},
                      KindCase{5, CameraKind::kCorvaB, "Nerith Corva-B Dual CCD Camera", 2, 1530,
                               1020, 9.0, 9, "CorvaB"},
                      KindCase{6, CameraKind::kLumio, "Nerith/Dovrel Lumio Camera", 1, 320, 240,
                               10.0, 2, "Lumio"},
                      KindCase{8, CameraKind::kCorvaP, "Nerith Prototype Corva-P Camera", 1, 640,
                               480, 7.4, 3, "CorvaP"}),
    [](const auto& param) { return param.param.label; });

}  // namespace
}  // namespace corva
