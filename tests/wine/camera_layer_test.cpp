// The camera layer on Windows: linked with the import library, run with the
// simulator DLL in place of the real one, it links, identifies a camera and
// takes an image through corva::Camera. The simulated PC follows the wall
// clock, so the exposure is short.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "corva/camera.h"

namespace corva {
namespace {

TEST(CameraLayerOnWindows, TakesAnImageThroughTheSimulatorDll) {
  // The simulator's Lumio hangs at 0x268.
  Result<Camera> camera = Camera::Link(CameraPort::Base(0x268));
  ASSERT_TRUE(camera) << camera.error().message();
  EXPECT_EQ(camera->identity().kind, CameraKind::kLumio);
  EXPECT_EQ(camera->identity().name, "Nerith/Dovrel Lumio Camera");

  Result<Image> image =
      camera->Capture(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(0.05)), {});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 320);
  EXPECT_EQ(image->height, 240);
  // The Lumio corrects no offset: the layer measured the converter's bias,
  // and an empty sky reads about it, not 0 and not saturated.
  ASSERT_TRUE(image->metadata.pedestal.has_value());
  std::vector<std::uint16_t> sorted = image->pixels;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const int median = sorted[sorted.size() / 2];
  EXPECT_NEAR(median, *image->metadata.pedestal, 20);
  EXPECT_GT(median, 50);
  EXPECT_LT(median, 1000);
  ASSERT_TRUE(image->metadata.cooling.has_value());

  // A camera command answered: the tracking CCD is absent on this kind.
  EXPECT_EQ(camera->StartExposure(Ccd::kTracking, ExposureRequest::Of(corva::Seconds(0.05))),
            Errc::kNoSuchCcd);
}

}  // namespace
}  // namespace corva
