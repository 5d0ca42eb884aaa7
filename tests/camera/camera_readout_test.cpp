// The camera layer's exposures and readouts against the bench: states and
// progress on the camera's clock, frame types, windows, modes, dark frames,
// cancelling, and the failures it reports.
#include <gtest/gtest.h>

#include <string>

#include "bench_session.h"
#include "corva/camera.h"
#include "corva/sim/bench_camera.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "layer_camera.h"

namespace corva {
namespace {

using sim::BenchCamera;
using sim::BenchCameraOptions;

// Drives exposures and readouts through a Camera linked to the bench, then checks the answers
// against what the simulated head recorded: its packets, its pulse counters and the charge of its
// last exposure. SetUp resets the driver's state before each test, because the driver serves one
// camera at a time and a test must not start with what another left. Most tests get their camera
// from Open, which puts a known pattern on the CCDs, so a pixel's expected value can be worked out
// from the charge beneath it. The calls that return an error code give an empty one on success, so
// ASSERT_FALSE around them demands that they worked.
class CameraLayer : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriverState(); }

  // A linked camera of `kind` on the bench with the test pattern on both CCDs.
  std::unique_ptr<BenchCamera> Open(int kind) {
    // A camera that fails to open comes back as null, so a caller has to check the pointer before
    // using it.
    auto sim = test::OpenLayerCamera(kind);
    if (!sim) return nullptr;
    for (int ccd = 0; ccd < sim->head().CcdCount(); ++ccd) {
      test::UsePattern(sim->head(), ccd, 300.0f);
    }
    return sim;
  }

  // The counter runs on over the head's life, so a single reading says little. Tests take one
  // before and one after a step and compare the two.
  static std::uint64_t PixelPulses(BenchCamera& sim, int ccd) {
    return sim.head().Counters(ccd).pulses;
  }
};

// The code byte of the last start packet the head took: shutter code in bits 2-3.
int LastShutterCode(sim::CameraHead& head) {
  // Searches from the newest packet back, so earlier exposures do not matter. A code byte of 0x08
  // gives (0x08 >> 2) & 3 = 2. With no start packet the result is -1, which no real code from 0 to
  // 3 can equal.
  for (auto p = head.Packets().rbegin(); p != head.Packets().rend(); ++p) {
    if (p->type == 0 && p->data.size() == 4) return (p->data[3] >> 2) & 3;
  }
  return -1;
}

TEST_F(CameraLayer, ExposureRunsOnTheCameraClockThroughItsStates) {
  auto sim = Open(sim::kKindCorvaA);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  Result<ExposureProgress> before = camera.Progress(Ccd::kImaging);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->state, ExposureState::kIdle);

  ASSERT_FALSE(camera.StartExposure(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(2.5))));
  // Read after the start has returned, so the 2.5 s asked for below has to pass in the wait
  // itself.
  const double started = camera.clock().Now().count();
  Result<ExposureProgress> early = camera.Progress(Ccd::kImaging);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->state, ExposureState::kExposing);
  EXPECT_DOUBLE_EQ(early->duration.count(), 2.5);
  // A bound and not zero, as starting the exposure and asking for its progress may take some time
  // on the camera's clock.
  EXPECT_LT(early->elapsed.count(), 0.5);

  std::vector<double> seen;
  // The callback must run at least once, and the elapsed times it sees may repeat but never go
  // back.
  ASSERT_FALSE(camera.WaitForExposure(
      Ccd::kImaging, [&](const ExposureProgress& p) { seen.push_back(p.elapsed.count()); }));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // The wait let the bench's virtual time pass, not the wall clock's.
  EXPECT_GE(camera.clock().Now().count() - started, 2.5);
  // Waiting leaves the exposure complete but not idle. It takes EndExposure to bring the CCD back
  // to idle.
  Result<ExposureProgress> done = camera.Progress(Ccd::kImaging);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, ExposureState::kComplete);

  ASSERT_FALSE(camera.EndExposure(Ccd::kImaging));
  Result<ExposureProgress> ended = camera.Progress(Ccd::kImaging);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, ExposureState::kIdle);
}

TEST_F(CameraLayer, AbortEndsTheExposureAtOnceAndReadsNothing) {
  auto sim = Open(sim::kKindCorvaB);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  // Far longer than the test's other steps take on the clock, so the exposure can only stop
  // because it was aborted.
  ASSERT_FALSE(camera.StartExposure(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(100.0))));
  // Counted after the start, so that a difference below could only come from the abort.
  const std::uint64_t pulses = PixelPulses(*sim, 0);
  const double before = camera.clock().Now().count();
  ASSERT_FALSE(camera.AbortExposure(Ccd::kImaging));
  EXPECT_LT(camera.clock().Now().count() - before, 0.2);  // no settling delay
  EXPECT_FALSE(sim->head().Exposing(0));
  EXPECT_EQ(PixelPulses(*sim, 0), pulses);
  Result<ExposureProgress> p = camera.Progress(Ccd::kImaging);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state, ExposureState::kIdle);
}

TEST_F(CameraLayer, FrameTypeChoosesTheShutterCodeAndCode1Exposes011sLess) {
  auto sim = Open(sim::kKindCorvaB);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  struct Case {
    FrameType frame;
    std::optional<int> code;
    int sent;
    double exposed;
  };
  // Without a code of its own the request takes the frame type's: 0 for light and flat, 2 for dark
  // and bias. A code that is given wins over the frame type, so a dark with code 3 sends 3. Code 1
  // loses 0.11 s of the second asked for, which leaves 0.89.
  for (const Case& c : {Case{FrameType::kLight, {}, 0, 1.0}, Case{FrameType::kFlat, {}, 0, 1.0},
                        Case{FrameType::kDark, {}, 2, 1.0}, Case{FrameType::kBias, {}, 2, 1.0},
                        Case{FrameType::kLight, 1, 1, 0.89}, Case{FrameType::kDark, 3, 3, 1.0}}) {
    ExposureRequest r = ExposureRequest::Of(corva::Seconds(1.0), c.frame);
    r.shutterCode = c.code;
    ReadoutRequest small;
    // Eight pixels are enough, since only the start packet and the metadata are looked at.
    small.window = Window{0, 0, 4, 2};
    Result<Image> image = camera.Capture(Ccd::kImaging, r, small);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(LastShutterCode(sim->head()), c.sent) << FrameTypeName(c.frame);
    // The metadata carries the time really exposed, not the time requested, which matters for code
    // 1.
    EXPECT_DOUBLE_EQ(image->metadata.duration.count(), c.exposed) << FrameTypeName(c.frame);
    EXPECT_EQ(image->metadata.frame, c.frame);
  }
}

// One mode of one CCD with the shape its whole image must have. Width and height are counted in
// binned pixels, and a remainder that fills no bin is dropped: 765 columns binned by 2 give 382,
// with one column left over. The pixel height grows with the rows in a line, so 9 microns by 3
// rows gives 27.
struct ModeCase {
  int kind;
  Ccd ccd;
  int mode;
  int rows;
  int width;
  int height;
  int xBinning;
  int yBinning;
  double pixelHeight;
  std::optional<int> pedestal;  // where the driver corrects the offset
  int biasesAdded;              // else: the empty pixels' level in converter biases
  std::string name;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ModeCase. Failures then show the name and not the raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// CameraLayer already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class CameraModes : public CameraLayer, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CameraModes, ReadsTheWholeImageOfTheMode) {
  const ModeCase& c = GetParam();
  auto sim = Open(c.kind);
  ASSERT_TRUE(sim);
  ReadoutRequest r;
  r.mode = c.mode;
  r.rowsPerLine = c.rows;
  // Asked before anything is exposed. The sizes it foretells must be those of the image captured
  // below.
  Result<ReadoutShape> shape = sim->camera().Shape(c.ccd, r);
  ASSERT_TRUE(shape) << shape.error().message();
  EXPECT_EQ(shape->width, c.width);
  EXPECT_EQ(shape->height, c.height);
  EXPECT_DOUBLE_EQ(shape->pixelHeightMicrons, c.pixelHeight);
  Result<Image> image = sim->camera().Capture(c.ccd, ExposureRequest::Of(corva::Seconds(1.0)), r);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, c.width);
  EXPECT_EQ(image->height, c.height);
  EXPECT_EQ(image->xBinning, c.xBinning);
  EXPECT_EQ(image->yBinning, c.yBinning);
  EXPECT_EQ(image->metadata.mode, c.mode);
  // The shape has a pedestal only where the driver corrects the offset. Elsewhere it stays empty,
  // while the image's metadata must hold a level in either case.
  EXPECT_EQ(shape->pedestal, c.pedestal);
  ASSERT_TRUE(image->metadata.pedestal);
  if (c.pedestal) {
    EXPECT_EQ(image->metadata.pedestal, c.pedestal);
  } else {
    // Measured through the driver before the start.
    EXPECT_NEAR(*image->metadata.pedestal,
                sim->head().Bias(static_cast<int>(c.ccd)) * c.biasesAdded, c.biasesAdded);
  }
  // Every value is a sum of charge over the pedestal: the pattern's light
  // shows, nothing is left at the bare pedestal or saturated.
  const sim::ChargeImage& charge = sim->head().LastExposure(static_cast<int>(c.ccd));
  const int bx = c.xBinning;
  const int by = c.yBinning;
  // Takes the second, the middle and the last but one of the rows, and likewise of the columns,
  // which leaves out the outermost pixels.
  for (int y : {1, c.height / 2, c.height - 2}) {
    for (int x : {1, c.width / 2, c.width - 2}) {
      // The charge is kept in unbinned pixels, so binned pixel (x, y) covers the block that starts
      // at (x * bx, y * by).
      const double truth = test::BlockCharge(charge, x * bx, y * by, bx, by);
      const double value = image->at(x, y) - *image->metadata.pedestal;
      // The limits are wide: a block holding 1200 may read from 330 to 1350 above the pedestal.
      EXPECT_GT(value, truth * 0.3 - 30) << c.name << " pixel " << x << "," << y;
      EXPECT_LT(value, truth * 1.1 + 30) << c.name << " pixel " << x << "," << y;
    }
  }
}

// CorvaASummed3 expects 300 because each of its three summed lines brings the driver's 100. An
// empty pedestal marks a CCD whose offset the driver leaves in, and LumioBin2 then expects two
// converter biases in a pixel. GoogleTest needs the names to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, CameraModes,
    ::testing::Values(
        ModeCase{4, Ccd::kImaging, 1, 1, 382, 255, 2, 2, 18.0, 100, 1, "CorvaAImagingBin2"},
        ModeCase{5, Ccd::kImaging, 4, 3, 765, 340, 2, 3, 27.0, 100, 1, "CorvaBRows3Across2"},
        ModeCase{4, Ccd::kImaging, 8, 1, 255, 170, 3, 3, 27.0, 300, 1, "CorvaASummed3"},
        ModeCase{5, Ccd::kTracking, 1, 1, 95, 81, 2, 2, 32.0, {}, 1, "CorvaBTrackingBin2"},
        ModeCase{6, Ccd::kImaging, 1, 1, 160, 120, 2, 2, 20.0, {}, 2, "LumioBin2"},
        ModeCase{8, Ccd::kImaging, 2, 1, 213, 160, 3, 3, 22.2, 100, 1, "CorvaPBin3"}),
    [](const auto& param) { return param.param.name; });

TEST_F(CameraLayer, WindowSkipsTheLinesAboveItUnread) {
  auto sim = Open(sim::kKindCorvaA);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  ReadoutRequest r;
  r.binning = 2;
  r.window = Window{10, 0, 30, 15};
  const std::uint64_t c0 = PixelPulses(*sim, 0);
  Result<Image> top = camera.Capture(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1.0)), r);
  ASSERT_TRUE(top) << top.error().message();
  const std::uint64_t topPulses = PixelPulses(*sim, 0) - c0;

  r.window = Window{10, 100, 30, 15};
  const std::uint64_t c1 = PixelPulses(*sim, 0);
  Result<Image> lower = camera.Capture(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1.0)), r);
  ASSERT_TRUE(lower) << lower.error().message();
  // The hundred lines above cost no conversion more.
  EXPECT_EQ(PixelPulses(*sim, 0) - c1, topPulses);
  EXPECT_EQ(lower->x, 10);
  EXPECT_EQ(lower->y, 100);
  EXPECT_EQ(lower->width, 30);
  EXPECT_EQ(lower->height, 15);
  const sim::ChargeImage& charge = sim->head().LastExposure(0);
  // Looks at the window's four corner pixels, where a shift by one line or column would show.
  for (int y : {0, 14}) {
    for (int x : {0, 29}) {
      // For the far corner, x = 29 and y = 14 give the 2 by 2 block at column 78, row 228.
      const double truth = test::BlockCharge(charge, (10 + x) * 2, (100 + y) * 2, 2, 2);
      EXPECT_NEAR(lower->at(x, y) - 100.0, truth, 30 + truth * 0.05) << x << "," << y;
    }
  }
}

TEST_F(CameraLayer, DarkFrameIsSubtractedLineByLine) {
  auto sim = Open(sim::kKindCorvaP);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  ReadoutRequest r;
  r.window = Window{100, 50, 64, 32};
  // The order matters: the dark is taken with the head dark and the pattern comes back only
  // afterwards. Pattern charge in the dark would be subtracted from the light image too.
  test::UseDarkness(sim->head(), 0);
  Result<Image> dark =
      camera.Capture(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1.0), FrameType::kDark), r);
  ASSERT_TRUE(dark) << dark.error().message();

  test::UsePattern(sim->head(), 0, 300.0f);
  // The request holds only a pointer, so the dark image has to live until the readout is done.
  r.dark = &*dark;
  Result<Image> light = camera.Capture(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1.0)), r);
  ASSERT_TRUE(light) << light.error().message();
  EXPECT_TRUE(light->metadata.darkSubtracted);
  const sim::ChargeImage& charge = sim->head().LastExposure(0);
  for (int y : {1, 30}) {
    for (int x : {1, 62}) {
      // The subtraction leaves the pedestal of 100 in place. The window is unbinned, so its pixel
      // (x, y) is simply (100 + x, 50 + y) on the CCD.
      EXPECT_NEAR(light->at(x, y) - 100.0, charge.At(100 + x, 50 + y), 25.0) << x << "," << y;
    }
  }

  // A dark that does not cover the window, or is binned otherwise, is refused
  // before anything is read.
  Image narrow = *dark;
  // The window starts at column 100 and this dark at 101, so one column is left without a dark
  // value.
  narrow.x = 101;
  r.dark = &narrow;
  EXPECT_EQ(camera.Capture(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1.0)), r).error(),
            Errc::kDarkMismatch);
  Image binned = *dark;
  binned.xBinning = 2;
  r.dark = &binned;
  // No StartExposure comes before this ReadOut, so the mismatch has to be reported ahead of any
  // complaint about the exposure.
  EXPECT_EQ(camera.ReadOut(Ccd::kImaging, r).error(), Errc::kDarkMismatch);
}

TEST_F(CameraLayer, ProgressSeesEveryLineAndCanCancel) {
  auto sim = Open(sim::kKindLumio);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  ReadoutRequest r;
  std::vector<int> lines;
  // Called with 0 before the first line and then after each line. Returning false at 10 stops the
  // readout there, which is why eleven values are expected.
  r.progress = [&](int done, int total) {
    EXPECT_EQ(total, 240);
    lines.push_back(done);
    return done < 10;
  };
  const std::uint64_t before = PixelPulses(*sim, 0);
  Result<Image> image = camera.Capture(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(0.5)), r);
  EXPECT_EQ(image.error(), Errc::kCancelled);
  EXPECT_EQ(lines, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Ten lines digitised, not 240.
  EXPECT_LT(PixelPulses(*sim, 0) - before, 11u * 340u);
}

TEST_F(CameraLayer, RequestsOutsideTheCameraAreRefusedBeforeAnyExposure) {
  auto lumio = Open(sim::kKindLumio);
  ASSERT_TRUE(lumio);
  Camera& camera = lumio->camera();
  // The count is compared again after all the refusals, so a single packet sent for any of them
  // fails the test.
  const std::size_t packets = lumio->head().Packets().size();
  ReadoutRequest mode9;
  mode9.mode = 2;
  ReadoutRequest rows;
  rows.rowsPerLine = 2;
  ReadoutRequest outside;
  // One column too many: 300 + 21 = 321 on a CCD 320 wide.
  outside.window = Window{300, 0, 21, 0};
  ReadoutRequest negative;
  negative.window = Window{-1, 0, 0, 0};
  EXPECT_EQ(camera.Capture(Ccd::kTracking, ExposureRequest::Of(corva::Seconds(1)), {}).error(),
            Errc::kNoSuchCcd);
  EXPECT_EQ(camera.Capture(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1)), mode9).error(),
            Errc::kNoSuchMode);
  EXPECT_EQ(camera.Capture(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1)), rows).error(),
            Errc::kBadRowsPerLine);
  EXPECT_EQ(camera.Capture(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1)), outside).error(),
            Errc::kWindowOutside);
  EXPECT_EQ(camera.Capture(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1)), negative).error(),
            Errc::kWindowOutside);
  EXPECT_EQ(camera.StartExposure(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(-1))),
            Errc::kValueOutOfRange);
  EXPECT_EQ(camera.StartExposure(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(167772.16))),
            Errc::kExposureTooLong);
  EXPECT_EQ(lumio->head().Packets().size(), packets);

  // The reference named camera points into this object and must not be used after it, so the
  // checks below go through dual.
  lumio.reset();  // the driver serves one camera at a time
  auto dual = Open(sim::kKindCorvaA);
  ASSERT_TRUE(dual);
  EXPECT_EQ(
      dual->camera().StartExposure(Ccd::kTracking, ExposureRequest::Of(corva::Seconds(655.36))),
      Errc::kExposureTooLong);
  // The refused times above are each one hundredth of a second past these limits, so both sides of
  // the edge are covered.
  EXPECT_EQ(LongestExposure(Ccd::kImaging).count(), 167772.15);
  EXPECT_EQ(LongestExposure(Ccd::kTracking).count(), 655.35);
  ReadoutRequest rows0;
  rows0.mode = 3;
  rows0.rowsPerLine = 0;
  EXPECT_EQ(dual->camera().Shape(Ccd::kImaging, rows0).error(), Errc::kBadRowsPerLine);
}

TEST_F(CameraLayer, DriverFailuresComeBackAsTheirResultCodes) {
  {
    // Each block closes its camera at the closing brace, which frees the driver for the next one.
    BenchCameraOptions absent = BenchCameraOptions::Of(sim::kKindCorvaB);
    absent.present = false;
    auto sim = sim::OpenBenchCamera(absent);
    ASSERT_FALSE(sim);
    EXPECT_EQ(sim.error(), DriverError(ResNoCamera));
    EXPECT_EQ(sim.error().category(), DriverCategory());
    // Finding the text at position 0 makes this a test of how the message begins, so the rest may
    // change.
    EXPECT_EQ(sim.error().message().rfind("ResNoCamera: no camera answered", 0), 0u);
  }
  {
    auto sim = sim::OpenBenchCamera(BenchCameraOptions::Of(2));
    ASSERT_FALSE(sim);
    EXPECT_EQ(sim.error().value(), ResUnsupportedCamera);
  }
  {
    BenchCameraOptions stuck = BenchCameraOptions::Of(sim::kKindCorvaA);
    stuck.busyStuck = true;
    // Linking still succeeds with the converter stuck busy. The failure first shows when an
    // exposure is started.
    auto sim = sim::OpenBenchCamera(stuck);
    ASSERT_TRUE(sim);
    EXPECT_EQ((*sim)->camera().StartExposure(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(1))),
              DriverError(ResAdTimeout));
  }
  {
    auto sim = Open(sim::kKindCorvaA);
    ASSERT_TRUE(sim);
    // One refused status request makes Progress fail, and the same camera must still be able to
    // start an exposure afterwards.
    sim->head().InjectFault(sim::LinkFault::Nak().OnType(9));  // the status request
    EXPECT_EQ(sim->camera().Progress(Ccd::kImaging).error(), DriverError(ResNak));
    // Reading before the exposure ended is the driver's ResExposing.
    ASSERT_FALSE(
        sim->camera().StartExposure(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(5))));
    EXPECT_EQ(sim->camera().ReadOut(Ccd::kImaging, {}).error(), DriverError(ResExposing));
  }
  EXPECT_EQ(ResultName(ResBusy), "ResBusy");
  EXPECT_EQ(ResultName(99), "unknown result code");
  // Error codes are equal only if their categories match too, so ResOk must give the default error
  // code and not a zero in the driver's category.
  EXPECT_EQ(DriverError(ResOk), std::error_code());
  EXPECT_NE(make_error_code(Errc::kCancelled).message(), "");
}

}  // namespace
}  // namespace corva
