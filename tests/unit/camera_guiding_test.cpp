// What a dual-CCD camera is for, through the camera layer: guiding on the
// tracking CCD while the imaging CCD integrates, from one thread and from
// two.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench_session.h"
#include "corva/camera.h"
#include "corva/sim/bench_camera.h"
#include "layer_camera.h"

namespace corva {
namespace {

using namespace std::chrono_literals;
using sim::BenchCamera;
using sim::BenchCameraOptions;

constexpr int kPktRelays = 4;

std::unique_ptr<BenchCamera> OpenWithPattern(int kind) {
  auto sim = test::OpenLayerCamera(kind);
  if (!sim) return nullptr;
  test::UsePattern(sim->head(), 0, 20.0f);
  test::UsePattern(sim->head(), 1, 500.0f);
  return sim;
}

std::size_t RelayPackets(sim::CameraHead& head) { return test::PacketsOf(head, kPktRelays).size(); }

// A guide frame: expose, wait, end, read the whole tracking CCD.
Result<Image> GuideFrame(Camera& camera) {
  return camera.Capture(Ccd::kTracking, ExposureRequest::Of(0.5), ReadoutRequest{});
}

::testing::AssertionResult MatchesCharge(const Image& image, const sim::ChargeImage& charge,
                                         double tolerance) {
  for (int y : {0, image.height / 2, image.height - 1}) {
    for (int x : {0, image.width / 2, image.width - 1}) {
      const double truth = charge.At(image.x + x, image.y + y);
      const double value = image.at(x, y) - image.metadata.pedestal;
      if (std::abs(value - truth) > tolerance + truth * 0.03) {
        return ::testing::AssertionFailure()
               << "pixel " << x << "," << y << " reads " << value << ", charge " << truth;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class DualCcd : public ::testing::TestWithParam<int> {};

TEST_P(DualCcd, TrackingCcdGuidesWhileTheImagingCcdIntegrates) {
  auto sim = OpenWithPattern(GetParam());
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  ASSERT_FALSE(camera.StartExposure(Ccd::kImaging, ExposureRequest::Of(30.0)));

  for (int frame = 0; frame < 5; ++frame) {
    Result<Image> guide = GuideFrame(camera);
    ASSERT_TRUE(guide) << "frame " << frame << ": " << guide.error().message();
    EXPECT_EQ(guide->width, 190);
    EXPECT_EQ(guide->height, 162);
    EXPECT_EQ(guide->metadata.ccd, Ccd::kTracking);
    EXPECT_TRUE(MatchesCharge(*guide, sim->head().LastExposure(1), 30.0)) << "frame " << frame;
    if (frame == 1) {
      ASSERT_FALSE(camera.Guide(GuideDirection::kNorth, 200ms));
    }
    if (frame == 3) {
      ASSERT_FALSE(camera.Guide(GuideDirection::kEast, 300ms));
    }
    Result<ExposureProgress> imaging = camera.Progress(Ccd::kImaging);
    ASSERT_TRUE(imaging);
    EXPECT_EQ(imaging->state, ExposureState::kExposing) << "frame " << frame;
  }
  EXPECT_EQ(RelayPackets(sim->head()), 2u);

  ASSERT_FALSE(camera.WaitForExposure(Ccd::kImaging));
  ASSERT_FALSE(camera.EndExposure(Ccd::kImaging));
  Result<Image> image = camera.ReadOut(Ccd::kImaging, ReadoutRequest{});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_DOUBLE_EQ(image->metadata.durationSeconds, 30.0);
  const sim::ChargeImage& charge = sim->head().LastExposure(0);
  EXPECT_NEAR(charge.seconds, 30.0, 0.01);
  EXPECT_TRUE(MatchesCharge(*image, charge, 40.0));
}

INSTANTIATE_TEST_SUITE_P(BothDualKinds, DualCcd,
                         ::testing::Values(sim::kKindCorvaA, sim::kKindCorvaB));

// One thread reads the imaging CCD out while another guides and reads the
// tracking CCD: the layer's lock puts the second thread's commands between
// the first one's lines, and every call succeeds.
TEST(CameraThreads, GuidingInterleavesWithAReadoutFromAnotherThread) {
  auto sim = OpenWithPattern(sim::kKindCorvaA);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  ASSERT_FALSE(camera.StartExposure(Ccd::kImaging, ExposureRequest::Of(1.0)));
  ASSERT_FALSE(camera.WaitForExposure(Ccd::kImaging));
  ASSERT_FALSE(camera.EndExposure(Ccd::kImaging));

  std::mutex m;
  std::condition_variable changed;
  bool readoutUnderway = false;
  bool guidingDone = false;
  std::atomic<int> linesRead{0};
  int firstGuideLine = -1;
  int lastGuideLine = -1;

  std::error_code guideError;
  std::error_code frameError;
  Image guideFrame;
  std::thread guider([&] {
    {
      std::unique_lock lock(m);
      if (!changed.wait_for(lock, 30s, [&] { return readoutUnderway; })) return;
    }
    firstGuideLine = linesRead.load();
    guideError = camera.Guide(GuideDirection::kSouth, 250ms);
    if (Result<Image> frame = GuideFrame(camera)) {
      guideFrame = std::move(*frame);
    } else {
      frameError = frame.error();
    }
    lastGuideLine = linesRead.load();
    std::lock_guard lock(m);
    guidingDone = true;
    changed.notify_all();
  });

  ReadoutRequest request;
  request.progress = [&](int done, int total) {
    linesRead.store(done);
    if (done == 10) {
      std::lock_guard lock(m);
      readoutUnderway = true;
      changed.notify_all();
    }
    if (done == total - 10) {
      // Keeps the guider's work inside the readout even on a slow machine.
      std::unique_lock lock(m);
      changed.wait_for(lock, 30s, [&] { return guidingDone; });
    }
    return true;
  };
  Result<Image> image = camera.ReadOut(Ccd::kImaging, request);
  guider.join();

  ASSERT_TRUE(image) << image.error().message();
  EXPECT_TRUE(MatchesCharge(*image, sim->head().LastExposure(0), 30.0));
  ASSERT_TRUE(guidingDone);
  EXPECT_FALSE(guideError) << guideError.message();
  EXPECT_FALSE(frameError) << frameError.message();
  EXPECT_TRUE(MatchesCharge(guideFrame, sim->head().LastExposure(1), 30.0));
  EXPECT_EQ(RelayPackets(sim->head()), 1u);
  // The guider ran while lines were being read, not before or after.
  EXPECT_GE(firstGuideLine, 10);
  EXPECT_LE(lastGuideLine, 500);
}

}  // namespace
}  // namespace corva
