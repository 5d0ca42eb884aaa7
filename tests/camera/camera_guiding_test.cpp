// What a dual-CCD camera is for, through the camera layer: guiding on the
// tracking CCD while the imaging CCD integrates, from one thread and from
// two.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_session.h"
#include "corva/camera.h"
#include "corva/machine.h"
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
  return camera.Capture(Ccd::kTracking, ExposureRequest::Of(corva::Seconds(0.5)), ReadoutRequest{});
}

::testing::AssertionResult MatchesCharge(const Image& image, const sim::ChargeImage& charge,
                                         double tolerance) {
  if (!image.metadata.pedestal) return ::testing::AssertionFailure() << "no pedestal";
  for (int y : {0, image.height / 2, image.height - 1}) {
    for (int x : {0, image.width / 2, image.width - 1}) {
      const double truth = charge.At(image.x + x, image.y + y);
      const double value = image.at(x, y) - *image.metadata.pedestal;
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
  ASSERT_FALSE(camera.StartExposure(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(30.0))));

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
  EXPECT_DOUBLE_EQ(image->metadata.duration.count(), 30.0);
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
  ASSERT_FALSE(camera.StartExposure(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1.0))));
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

// The bench behind a machine that runs `onAccess` before every port access.
class TappedMachine final : public Machine {
 public:
  explicit TappedMachine(Machine& inner) : inner_(inner) {}
  void Out(std::uint16_t port, std::uint8_t value) override {
    onAccess();
    inner_.Out(port, value);
  }
  std::uint8_t In(std::uint16_t port) override {
    onAccess();
    return inner_.In(port);
  }
  std::uint32_t Milliseconds() override { return inner_.Milliseconds(); }

  std::function<void()> onAccess = [] {};

 private:
  Machine& inner_;
};

// Every call that takes the layer's lock from another thread during a
// full-frame readout goes in between two lines, not after the frame: a relay
// pulse, the guiding state, the cooling status and the bench's clock. The
// other thread makes its calls while a line is being read, so that they
// find the lock held.
TEST(CameraThreads, CallsFromAnotherThreadGoInBetweenReadoutLines) {
  auto sim = OpenWithPattern(sim::kKindCorvaA);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  ASSERT_FALSE(camera.StartExposure(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1.0))));
  ASSERT_FALSE(camera.WaitForExposure(Ccd::kImaging));
  ASSERT_FALSE(camera.EndExposure(Ccd::kImaging));

  struct Call {
    const char* name;
    std::function<std::error_code()> run;
  };
  const std::vector<Call> calls = {
      {"StartGuide",
       [&] { return camera.StartGuide(GuidePulse::One(GuideDirection::kNorth, 100ms)); }},
      {"Guiding", [&] { return camera.Guiding().error(); }},
      {"Cooling", [&] { return camera.Cooling().error(); }},
      {"the bench's clock",
       [&] {
         (void)sim->clock()->Now().count();
         return std::error_code{};
       }},
  };
  constexpr int kCallLine = 10;
  std::atomic<int> linesRead{0};
  // Each call takes the lock once or twice; a few lines leave room for the
  // scheduler, a whole frame does not.
  constexpr int kMostLinesPerCall = 8;
  std::vector<int> lineStarted(calls.size(), -1);
  std::vector<int> lineDone(calls.size(), -1);
  std::vector<std::error_code> errors(calls.size());

  std::mutex m;
  std::condition_variable changed;
  bool lineUnderway = false;
  bool calling = false;
  std::atomic<bool> met{false};
  TappedMachine tap(sim->bench());
  tap.onAccess = [&] {
    if (met.load() || linesRead.load() != kCallLine) return;
    met.store(true);
    std::unique_lock lock(m);
    lineUnderway = true;
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return calling; });
  };
  std::thread caller([&] {
    {
      std::unique_lock lock(m);
      if (!changed.wait_for(lock, 30s, [&] { return lineUnderway; })) return;
      calling = true;
      changed.notify_all();
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      lineStarted[i] = linesRead.load();
      errors[i] = calls[i].run();
      lineDone[i] = linesRead.load();
    }
  });

  Machine* previous = nullptr;
  {
    DriverLock lock;
    previous = UseMachine(&tap);
  }
  ReadoutRequest request;
  request.readCooling = false;
  request.progress = [&](int done, int) {
    linesRead.store(done);
    return true;
  };
  Result<Image> image = camera.ReadOut(Ccd::kImaging, request);
  {
    DriverLock lock;
    UseMachine(previous);
  }
  caller.join();

  ASSERT_TRUE(image) << image.error().message();
  EXPECT_TRUE(MatchesCharge(*image, sim->head().LastExposure(0), 30.0));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_FALSE(errors[i]) << calls[i].name << ": " << errors[i].message();
    EXPECT_GE(lineStarted[i], kCallLine) << calls[i].name;
    EXPECT_LT(lineDone[i], image->height) << calls[i].name << " waited for the whole readout";
    EXPECT_LE(lineDone[i] - lineStarted[i], kMostLinesPerCall) << calls[i].name;
  }
  EXPECT_EQ(RelayPackets(sim->head()), 1u);
}

}  // namespace
}  // namespace corva
