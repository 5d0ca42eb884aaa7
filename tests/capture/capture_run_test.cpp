// corva-capture end to end against the simulated bench: the pixels of a
// window and of a dark-subtracted window against the charge the exposure
// left on the CCD, a preview of the sky, and failures that name the
// driver's result code.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "capture.h"
#include "capture_files.h"
#include "corva/guider.h"
#include "corva/sim/bench.h"
#include "recording_machine.h"

namespace corva::capture {
namespace {

// What a program writes to a stream, kept in memory.
class Captured {
 public:
  Captured() : file_(open_memstream(&buffer_, &size_)) {}
  // The stream goes first because closing it may still move or extend the buffer, which then
  // belongs to this object and is freed by it.
  ~Captured() {
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // Without the flush, buffer_ may still be null or lack the latest output. The stream stays
    // open, so a test can read the text and go on writing.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  // The buffer and its size stand before file_ so that their initialisers run before
  // open_memstream fills them in.
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// The simulated camera of `kind` on virtual time, opened as corva-capture
// opens it, not yet linked.
std::unique_ptr<CameraConnection> Simulated(int kind) {
  ConnectionOptions where;
  where.simulated = sim::BenchCameraOptions::Of(kind);
  // Only the connection is kept; the report and the error text of the opening are dropped.
  return OpenConnection(where).connection;
}

// Gives each test its own simulated camera, two streams in memory and three file names. A test
// builds its Options, calls Run once and then compares the file or the error text with what the
// simulated head holds.
class CaptureRunTest : public testing::Test {
 protected:
  // driver_ is built from the bench inside camera_, so camera_ has to be declared before it.
  // Destruction runs the other way round, and driver_ is gone before the bench it uses.
  CaptureRunTest() : camera_(Simulated(sim::kKindCorvaB)), driver_(camera_->simulated()->bench()) {}

  void TearDown() override {
    // Not every test writes all three files; remove simply fails for a name that is not there, and
    // its result is ignored.
    for (const std::string& path : {fits_, png_, dark_}) std::remove(path.c_str());
  }

  Options SmallWindow() {
    Options o;
    o.output = fits_;
    o.subframe = Subframe{100, 200, 64, 32};
    o.progress = false;
    return o;
  }

  CaptureOutcome Run(const Options& o) { return Capture(o, *camera_, out_.file(), err_.file()); }
  sim::CameraHead& head() { return camera_->simulated()->head(); }

  // The charge the exposure left under window pixel (x, y) of the imaging CCD.
  double Charge(const Subframe& w, int x, int y) {
    // Holds for unbinned windows only, where one window pixel is one CCD pixel. The binned test
    // multiplies by the binning and sums whole blocks instead.
    return head().LastExposure(0).At(w.x + x, w.y + y);
  }

  std::string Temp(const char* name) { return test::TempPath("capture_run_test", name); }

  std::unique_ptr<CameraConnection> camera_;
  test::UsingMachine driver_;
  Captured out_;
  Captured err_;
  std::string fits_ = Temp(".fits");
  std::string png_ = Temp(".png");
  std::string dark_ = Temp("_dark.fits");
};

TEST_F(CaptureRunTest, ReadsTheWindowThatWasAskedFor) {
  const Options o = SmallWindow();
  const CaptureOutcome result = Run(o);
  ASSERT_EQ(result.exitCode, kExitOk) << err_.text();
  EXPECT_NE(out_.text().find("64 x 32"), std::string::npos) << out_.text();

  FitsFrame written;
  ASSERT_TRUE(ReadFits(fits_, {4096, 4096, "a test image"}, written).ok());
  ASSERT_EQ(written.image.width, 64);
  ASSERT_EQ(written.image.height, 32);
  EXPECT_EQ(written.image.x, 100);
  EXPECT_EQ(written.image.y, 200);
  EXPECT_EQ(written.exposureSeconds, 1.0);
  // The image handed back to the caller and the one on file must agree pixel for pixel, without
  // any tolerance.
  EXPECT_EQ(written.image.pixels, result.image.pixels);

  // Each value is the pixel's charge on the pedestal of 100, give or take
  // the read noise; a window misplaced by a line or a column would follow
  // the stars' profiles instead.
  const double noise = head().ReadNoise(0);
  double sumDifference = 0;
  // Despite its name this is a plain sum of squared charge, not taken about a mean. It is above
  // zero as soon as one pixel of the window holds charge.
  double varianceOfCharge = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      const double expected = Charge(*o.subframe, x, y) + 100;
      const double difference = written.image.at(x, y) - expected;
      ASSERT_LT(std::fabs(difference), 6 * noise + 2) << "at " << x << "," << y;
      sumDifference += difference;
      varianceOfCharge += (expected - 100) * (expected - 100);
    }
  }
  // The signed differences of 2048 pixels average the read noise out, so a constant offset of a
  // few units shows here although the wider bound on single pixels would let it through.
  EXPECT_LT(std::fabs(sumDifference / (64 * 32)), 2.0);
  // Over an empty window the comparison above would hold wherever the window had been read from,
  // and would prove nothing about its place.
  EXPECT_GT(varianceOfCharge, 0) << "the window holds some charge";
}

TEST_F(CaptureRunTest, SubtractsTheDarkLineByLine) {
  // A dark larger than the window, offset from it: the window's part of it
  // is subtracted.
  Image dark;
  dark.width = 80;
  dark.height = 40;
  // The values run from 130 at the first pixel to at most 175, and change with both the column and
  // the line.
  for (int y = 0; y < dark.height; ++y) {
    for (int x = 0; x < dark.width; ++x)
      dark.pixels.push_back(static_cast<std::uint16_t>(130 + x % 7 + y));
  }
  // The same one second that SmallWindow exposes by default.
  dark.metadata.duration = corva::Seconds(1);
  dark.x = 90;
  dark.y = 195;
  ASSERT_TRUE(WriteFits(dark_, dark).ok());

  Options o = SmallWindow();
  o.dark = dark_;
  ASSERT_EQ(Run(o).exitCode, kExitOk) << err_.text();
  FitsFrame written;
  ASSERT_TRUE(ReadFits(fits_, {4096, 4096, "a test image"}, written).ok());
  const double noise = head().ReadNoise(0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      // The two origins differ by 100 - 90 = 10 columns and 200 - 195 = 5 lines. Window pixel (0,
      // 0) therefore loses dark pixel (10, 5), which is 130 + 3 + 5 = 138.
      const double subtrahend = dark.at(x + 10, y + 5);
      // The first 100 is the pedestal in the raw pixel, the second is added again after the
      // subtraction. With a subtrahend of 138 the result is the charge plus 62. Where the sum
      // falls below zero the file holds 0, since its pixels are unsigned.
      const double expected = Charge(*o.subframe, x, y) + 100 - subtrahend + 100;
      ASSERT_LT(std::fabs(written.image.at(x, y) - std::max(expected, 0.0)), 6 * noise + 2)
          << "at " << x << "," << y;
    }
  }
}

TEST_F(CaptureRunTest, RefusesADarkThatDoesNotCoverTheWindow) {
  Image dark;
  dark.width = 64;
  dark.height = 32;
  dark.pixels.assign(64 * 32, 100);
  // The dark reaches from column 101 to 164, while the window needs 100 to 163. Its size and its
  // lines fit, so the missing column is the only reason to refuse it.
  dark.x = 101;  // one column short on the left
  dark.y = 200;
  ASSERT_TRUE(WriteFits(dark_, dark).ok());
  Options o = SmallWindow();
  o.dark = dark_;
  EXPECT_EQ(Run(o).exitCode, kExitFailed);
  EXPECT_NE(err_.text().find("does not cover"), std::string::npos) << err_.text();
  // The refusal must come without an image file left behind.
  EXPECT_FALSE(std::ifstream(fits_).good());
}

TEST_F(CaptureRunTest, APreviewOfTheBinnedSkyShowsStars) {
  Options o;
  o.output = fits_;
  o.preview = png_;
  o.mode = 2;  // binned 3 x 3: a quick full frame
  o.progress = false;
  // Counted in hundredths of a second, so this is 2 seconds.
  o.exposureHundredths = 200;
  ASSERT_EQ(Run(o).exitCode, kExitOk) << err_.text();

  const test::Png preview = test::ReadPng(png_);
  // Binning 1530 x 1020 by 3 each way gives 510 x 340, or 173400 pixels. The bounds below
  // therefore ask for more than 20 bright pixels and fewer than 8670: stars that show on a sky
  // that stays dark.
  EXPECT_EQ(preview.width, 510u);
  EXPECT_EQ(preview.height, 340u);
  ASSERT_FALSE(preview.pixels.empty()) << "the preview does not decode";
  std::size_t bright = 0;
  for (std::uint8_t v : preview.pixels) bright += v >= 200;
  EXPECT_GT(bright, 20u);
  EXPECT_LT(bright, preview.pixels.size() / 20);
}

TEST_F(CaptureRunTest, AWindowOutsideTheImageIsAMistakeOnTheCommandLine) {
  Options o = SmallWindow();
  // The window ends at 1500 + 31 = 1531, one column past the image's 1530, which makes it the
  // narrowest miss.
  o.subframe = Subframe{1500, 0, 31, 10};
  EXPECT_EQ(Run(o).exitCode, kExitUsage);
  EXPECT_NE(err_.text().find("does not fit"), std::string::npos) << err_.text();
}

// One row of the table. The first two fields go into the options, the binnings give the block of
// CCD pixels that each image pixel must cover, and linesAdded scales both the pedestal and the
// noise allowed.
struct BinnedMode {
  int mode;
  int rowsPerLine;
  int xBinning;
  int yBinning;
  int linesAdded;  // lines the driver reads and adds, each on its own pedestal
};

// GoogleTest finds this by argument type and uses it to print the parameter; otherwise a failure
// would show the struct as raw bytes.
void PrintTo(const BinnedMode& m, std::ostream* os) { *os << "mode " << m.mode; }

class CaptureBinnedTest : public CaptureRunTest, public testing::WithParamInterface<BinnedMode> {};

// The first star of moderate brightness away from the image's edges, so that
// the binned blocks around it stay below saturation.
std::pair<int, int> AStar(const std::vector<float>& rate, int width, int height) {
  // The margin of 100 keeps the binned window inside the image. Even at 3 across, a star in column
  // 100 gives 33 - 12 = 21 as the window's first column.
  for (int y = 100; y < height - 100; ++y) {
    for (int x = 100; x < width - 100; ++x) {
      const float v = rate[static_cast<std::size_t>(y * width + x)];
      // Only the neighbours to the right and below are compared. With >= a flat top of two equal
      // pixels still counts.
      if (v > 2000 && v < 8000 && v >= rate[static_cast<std::size_t>(y * width + x + 1)] &&
          v >= rate[static_cast<std::size_t>((y + 1) * width + x)]) {
        return {x, y};
      }
    }
  }
  // With no match the centre is used, and the check on the brightest block at the end of the test
  // tells whether there is a star in the window.
  return {width / 2, height / 2};
}

// A binned window starts at its binned origin: the dump above it and the
// window's columns count in binned pixels, and each value holds the charge
// of its whole block. The window sits on a star, whose profile a window
// misplaced by a binned line or column would not match.
TEST_P(CaptureBinnedTest, ReadsTheBlocksOfTheWindow) {
  const BinnedMode m = GetParam();
  const auto [starX, starY] = AStar(head().RateImage(0), 1530, 1020);
  const Subframe w{starX / m.xBinning - 12, starY / m.yBinning - 6, 24, 12};
  Options o = SmallWindow();
  o.mode = m.mode;
  o.rowsPerLine = m.rowsPerLine;
  o.subframe = w;
  ASSERT_EQ(Run(o).exitCode, kExitOk) << err_.text();
  FitsFrame written;
  ASSERT_TRUE(ReadFits(fits_, {4096, 4096, "a test image"}, written).ok());
  ASSERT_EQ(written.image.width, 24);
  ASSERT_EQ(written.image.height, 12);
  EXPECT_EQ(written.image.xBinning, m.xBinning);
  EXPECT_EQ(written.image.yBinning, m.yBinning);

  const sim::ChargeImage& charge = head().LastExposure(0);
  // Each line the driver adds brings its own independent read noise, and such noise grows with the
  // square root of their number: two lines allow about 1.41 times the noise of one.
  const double tolerance = 6 * head().ReadNoise(0) * std::sqrt(m.linesAdded) + 2;
  double brightest = 0;
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 24; ++x) {
      // The window's origin is added before multiplying, because both count in binned pixels; the
      // product is the block's first CCD pixel.
      const double sum =
          charge.Sum((w.x + x) * m.xBinning, (w.y + y) * m.yBinning, m.xBinning, m.yBinning);
      if (sum > 60000) continue;  // marked saturated
      brightest = std::max(brightest, sum);
      // Two added lines carry two pedestals, so an empty block in mode 7 is expected at 200 rather
      // than 100.
      ASSERT_LT(std::fabs(written.image.at(x, y) - (sum + 100.0 * m.linesAdded)), tolerance)
          << "at " << x << "," << y;
    }
  }
  EXPECT_GT(brightest, 2000) << "the window holds the star";
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureBinnedTest,
                         testing::Values(BinnedMode{1, 1, 2, 2, 1},    // 2 x 2 on the chip
                                         BinnedMode{5, 2, 3, 2, 1},    // 3 across, 2 rows
                                         BinnedMode{7, 1, 2, 2, 2}));  // 2 across, 2 lines added

// A file problem the options alone show stops the program before the camera
// is touched, and leaves every file as it was.
struct FileMistake {
  const char* what;
  // A plain function pointer is enough, since none of the lambdas in the table captures anything;
  // what they need is passed in.
  void (*change)(Options&, const std::string& dark);  // dark: an existing FITS file
  int exitCode;
  const char* message;
};

void PrintTo(const FileMistake& m, std::ostream* os) { *os << m.what; }

class CaptureFileMistakeTest : public CaptureRunTest,
                               public testing::WithParamInterface<FileMistake> {};

TEST_P(CaptureFileMistakeTest, StopsBeforeTheCameraIsTouched) {
  // This image only has to exist and keep its bytes. At 2 x 2 it could not cover the window, but
  // each case has to stop before that matters.
  Image dark;
  dark.width = 2;
  dark.height = 2;
  dark.pixels = {1, 2, 3, 4};
  ASSERT_TRUE(WriteFits(dark_, dark).ok());
  std::ifstream before(dark_, std::ios::binary);
  const std::string darkBytes{std::istreambuf_iterator<char>(before), {}};

  Options o = SmallWindow();
  // Applied after SmallWindow, so a case can replace the output that was set there.
  GetParam().change(o, dark_);
  EXPECT_EQ(Run(o).exitCode, GetParam().exitCode);
  EXPECT_NE(err_.text().find(GetParam().message), std::string::npos) << err_.text();
  // The head records the packets it receives, so an empty record means that not even the link was
  // attempted.
  EXPECT_TRUE(head().Packets().empty()) << "the camera was spoken to";
  std::ifstream after(dark_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), darkBytes);
  EXPECT_FALSE(std::ifstream(fits_).good());
  // The case that names /dev/full must not replace the device with an ordinary file, which is why
  // its type is looked at after the run.
  struct stat device {};
  ASSERT_EQ(stat("/dev/full", &device), 0);
  EXPECT_TRUE(S_ISCHR(device.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureFileMistakeTest,
    testing::Values(
        FileMistake{"preview onto the image",
                    [](Options& o, const std::string&) {
                      // The same file spelled another way: a comparison of the two strings would
                      // miss it, and at this point neither name has been written to by the run.
                      o.preview = "./" + std::filesystem::relative(o.output).string();
                    },
                    kExitUsage, "are the same file"},
        FileMistake{"image onto the dark",
                    [](Options& o, const std::string& dark) {
                      o.dark = dark;
                      // Writing the image would destroy the dark that is to be subtracted from it.
                      o.output = dark;
                    },
                    kExitUsage, "and --dark"},
        FileMistake{"image onto the scene",
                    [](Options& o, const std::string& dark) {
                      o.scene = dark;
                      // It is the preview that lands on the scene here; the image itself keeps its
                      // usual name.
                      o.preview = dark;
                    },
                    kExitUsage, "and --scene"},
        FileMistake{"the scene again as the dark",
                    [](Options& o, const std::string& dark) {
                      o.scene = dark;
                      // Both are inputs, so nothing would be overwritten, yet giving one file for
                      // both is still refused.
                      o.dark = "./" + std::filesystem::relative(dark).string();
                    },
                    kExitUsage, "are the same file"},
        FileMistake{"a device", [](Options& o, const std::string&) { o.output = "/dev/full"; },
                    kExitUsage, "/dev/full is not a regular file"},
        FileMistake{"a directory",
                    [](Options& o, const std::string&) { o.preview = testing::TempDir(); },
                    kExitUsage, "is a directory"},
        FileMistake{
            "no such directory",
            [](Options& o, const std::string&) { o.output = "/nonexistent-directory/image.fits"; },
            kExitFailed, "cannot write to /nonexistent-directory: No such file"},
        FileMistake{"no such dark",
                    [](Options& o, const std::string& dark) { o.dark = dark + ".missing"; },
                    kExitFailed, "--dark: "},
        FileMistake{"a dark that is a device",
                    [](Options& o, const std::string&) { o.dark = "/dev/null"; }, kExitUsage,
                    "--dark: /dev/null is not a regular file"}));

// One way for the camera to fail. The fault is armed on the head before the run, and the message
// holds the step that failed with the name and number of the result code.
struct Fault {
  const char* what;
  void (*arm)(sim::CameraHead&);
  const char* message;  // what the error output says
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.what; }

class CaptureFaultTest : public CaptureRunTest, public testing::WithParamInterface<Fault> {};

TEST_P(CaptureFaultTest, NamesTheResultCodeAndExitsWithFailure) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the run
  // starts. It stands for an earlier image under the same name.
  std::ofstream(fits_) << "the last image";
  GetParam().arm(head());
  const CaptureOutcome result = Run(SmallWindow());
  EXPECT_EQ(result.exitCode, kExitFailed);
  const std::string err = err_.text();
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
  std::ifstream old(fits_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "the last image")
      << "the file there is left as it was";
  // The CCD is left idle for whoever comes next.
  EXPECT_FALSE(head().Exposing(0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureFaultTest,
    testing::Values(Fault{"absent camera", [](sim::CameraHead& h) { h.SetPresent(false); },
                          "linking to the camera failed: ResNoCamera (1): no camera answered"},
                    Fault{
                        "start refused",
                        [](sim::CameraHead& h) { h.InjectFault(sim::LinkFault::Nak().OnType(0)); },
                        "starting the exposure failed: ResNak (9)"},
                    Fault{"status lost",
                          [](sim::CameraHead& h) {
                            h.InjectFault(sim::LinkFault::NoReply().OnType(9).After(1));
                          },
                          "asking for the exposure status failed: ResRxTimeout (8)"},
                    Fault{"converter stuck", [](sim::CameraHead& h) { h.SetBusyStuck(true); },
                          "starting the exposure failed: ResAdTimeout (13)"}));

// PEDESTAL in the header takes the empty pixels to zero, on every CCD of
// every kind, whatever the converter's bias: an offset-corrected CCD's
// pixels sit at the driver's 100, the others' at the bias the tool had
// measured.
TEST(CapturePedestal, TakesTheEmptyPixelsToZeroOnEveryCcdAtAnyBias) {
  const std::string path = test::TempPath("capture_pedestal", ".fits");
  struct Case {
    int kind;
    int ccd;
    int mode;
  };
  // Two biases far apart, so that a fixed PEDESTAL could not satisfy both. With the seven cases
  // this makes 14 runs, each on a new camera.
  for (const double bias : {330.0, 1250.0}) {
    for (const Case c : {Case{4, 0, 0}, Case{5, 0, 7}, Case{5, 1, 0}, Case{4, 1, 1}, Case{6, 0, 0},
                         Case{6, 0, 1}, Case{8, 0, 2}}) {
      SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", CCD " << c.ccd << ", mode "
                                      << c.mode << ", bias " << bias);
      std::unique_ptr<CameraConnection> camera = Simulated(c.kind);
      // Declared after the camera, and so destroyed before the bench it refers to.
      test::UsingMachine driver(camera->simulated()->bench());
      sim::SensorModel sensor = camera->simulated()->head().Sensor(c.ccd);
      // Sensor gave a copy, which takes effect only through SetSensor below. Dark current and hot
      // pixels are switched off so that the bias and a little noise are all that is left in a
      // pixel.
      sensor.bias = bias;
      sensor.readNoise = 1.5;
      sensor.darkRate = 0;
      sensor.hotPixels = 0;
      camera->simulated()->head().SetSensor(c.ccd, sensor);
      const sim::CcdLayout& layout = camera->simulated()->head().Layout(c.ccd);
      // A vector built from a size alone is filled with zeros, so no light falls on the CCD.
      camera->simulated()->head().SetImage(
          c.ccd, layout.width, layout.height,
          std::vector<float>(static_cast<std::size_t>(layout.width) *
                             static_cast<std::size_t>(layout.height)));
      Options o;
      o.output = path;
      o.ccd = c.ccd;
      o.mode = c.mode;
      o.exposureHundredths = 1;
      o.subframe = Subframe{0, 0, 40, 16};
      o.progress = false;
      Captured out;
      Captured err;
      ASSERT_EQ(Capture(o, *camera, out.file(), err.file()).exitCode, kExitOk) << err.text();

      fitsfile* f = nullptr;
      int status = 0;
      int pedestal = 0;
      // The diskfile variant takes the path literally, without the extended file name syntax of
      // CFITSIO. Its calls pass an earlier error along in status, so one check after the close
      // covers them all.
      fits_open_diskfile(&f, path.c_str(), READONLY, &status);
      fits_read_key(f, TINT, "PEDESTAL", &pedestal, nullptr, &status);
      fits_close_file(f, &status);
      ASSERT_EQ(status, 0);
      FitsFrame written;
      ASSERT_TRUE(ReadFits(path, {4096, 4096, "a test image"}, written).ok());
      // A copy, because nth_element reorders what it works on. Only the middle value is needed,
      // element 320 of the 640 pixels, and no full sort.
      std::vector<std::uint16_t> values = written.image.pixels;
      std::nth_element(values.begin(),
                       values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                       values.end());
      // The header value is added to the pixel, so it has to be negative: a median of 100 with a
      // PEDESTAL of -100 gives 0.
      EXPECT_NEAR(values[values.size() / 2] + pedestal, 0, 3);
    }
  }
  std::remove(path.c_str());
}

// A FITS header that claims an image far larger than the camera's is refused
// before a pixel of it is read or its size is trusted with memory.
TEST(CaptureHugeInputs, AreRefusedBeforeTheirPixelsAreRead) {
  const std::string path = test::TempPath("capture_huge", ".fits");
  {
    std::string header;
    // A header alone, with no pixel data after it. At 2 bytes a pixel it claims about 2 GB, so an
    // error that names the size can only come from the header.
    for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                   16",
                             "NAXIS   =                    2", "NAXIS1  =                32767",
                             "NAXIS2  =                32767", "END"}) {
      std::string line(card);
      // FITS cards are 80 characters each, and a header is filled with blanks to a multiple of
      // 2880 bytes; the six cards take up 480 of them.
      line.resize(80, ' ');
      header += line;
    }
    header.resize(2880, ' ');
    std::ofstream(path, std::ios::binary) << header;
  }
  Options o;
  o.scene = path;
  std::string error;
  std::string report;
  // First the file is given as the scene, which is refused while the camera is being opened.
  EXPECT_EQ(OpenCamera(o, error, report), nullptr);
  EXPECT_NE(error.find("32767 x 32767 pixels, larger than the 1530 x 1020 of the CCD"),
            std::string::npos)
      << error;

  std::unique_ptr<CameraConnection> camera = Simulated(sim::kKindCorvaB);
  test::UsingMachine driver(camera->simulated()->bench());
  Options capture;
  capture.output = test::TempPath("capture_huge", "_out.fits");
  // Then the same file is given as the dark, which the capture itself has to refuse, leaving no
  // output.
  capture.dark = path;
  capture.progress = false;
  Captured out;
  Captured err;
  EXPECT_EQ(Capture(capture, *camera, out.file(), err.file()).exitCode, kExitFailed);
  EXPECT_NE(err.text().find("larger than the 1530 x 1020 of the readout"), std::string::npos)
      << err.text();
  EXPECT_FALSE(std::ifstream(capture.output).good());
  std::remove(path.c_str());
}

// Self-guided: the calibration is made and kept, the guide log and the plot
// written, and the header says how the guiding went; a second run reads the
// calibration back.
TEST(CaptureGuided, CalibratesGuidesAndSaysSoInTheHeader) {
  const std::string dir = test::TempPath("capture_run_test", "_guided");
  std::filesystem::create_directories(dir);
  Options o;
  o.guide = true;
  o.mount = sim::MountOptions{};
  // Each of the two exposures lasts 30 seconds, time enough for the guiding steps that are counted
  // below.
  o.exposureHundredths = 3000;
  o.count = 2;
  o.dither = 2;
  o.output = dir + "/light.fits";
  o.guideLog = dir + "/guide.csv";
  o.guidePlot = dir + "/guide.png";
  o.calibration = dir + "/calibration.txt";
  o.progress = false;
  // Both runs use the same options and a new connection. The calibration file that run 0 leaves in
  // the directory is what run 1 finds, and the first lines of output tell the two apart.
  for (int run = 0; run < 2; ++run) {
    ConnectionOptions where;
    where.simulated = sim::BenchCameraOptions::Of(sim::kKindCorvaA);
    where.simulated.mount = o.mount;
    std::unique_ptr<CameraConnection> camera = OpenConnection(where).connection;
    ASSERT_TRUE(camera);
    Captured out;
    Captured err;
    const CaptureOutcome result = Capture(o, *camera, out.file(), err.file());
    ASSERT_EQ(result.exitCode, kExitOk) << err.text();
    EXPECT_NE(out.text().find(run == 0 ? "calibration: RA" : "calibration read from"),
              std::string::npos)
        << out.text();
    EXPECT_NE(out.text().find("guide rms: RA"), std::string::npos) << out.text();
  }
  std::ifstream kept(*o.calibration);
  // The extra parentheses keep this from being read as the declaration of a function.
  const std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(GuideCalibration::Parse(text)) << text;
  // With a count of 2 the output light.fits becomes two numbered files.
  for (const char* name : {"/light-001.fits", "/light-002.fits"}) {
    fitsfile* f = nullptr;
    int status = 0;
    ASSERT_EQ(fits_open_file(&f, (dir + name).c_str(), READONLY, &status), 0) << name;
    int guiding = 0;
    double rms = 0;
    int steps = 0;
    // CFITSIO returns a logical key as an int, 1 for true.
    fits_read_key(f, TLOGICAL, "GUIDING", &guiding, nullptr, &status);
    fits_read_key(f, TDOUBLE, "GUIDRMS", &rms, nullptr, &status);
    fits_read_key(f, TINT, "GUIDSTEP", &steps, nullptr, &status);
    fits_close_file(f, &status);
    EXPECT_EQ(status, 0) << name;
    EXPECT_EQ(guiding, 1);
    EXPECT_GT(steps, 10);
    EXPECT_GT(rms, 0);
    EXPECT_LT(rms, 1.0);
  }
  std::ifstream log(*o.guideLog);
  std::string header;
  std::getline(log, header);
  EXPECT_EQ(header, GuideLogHeader());
  // The header line has already been taken by getline, so only the lines after it are counted.
  const auto lines = std::count(std::istreambuf_iterator<char>(log), {}, '\n');
  EXPECT_GT(lines, 20);
  std::ifstream plot(*o.guidePlot, std::ios::binary);
  char magic[4] = {};
  plot.read(magic, 4);
  // A PNG file starts with a byte outside ASCII and then the letters PNG, so the comparison skips
  // the first. If the file is missing, the zeros in magic make it fail.
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  std::filesystem::remove_all(dir);
}

TEST(CaptureGuided, NumbersTheFilesOfASequence) {
  // The index counts from zero and the number in the name from one, so index 11 gives 012. The
  // number goes before the whole ending, .fits.gz included, and a single image keeps its name. The
  // table lists the count before the index, while NumberedPath takes them the other way round.
  for (const auto& [path, count, index, expected] :
       std::vector<std::tuple<std::string, int, int, std::string>>{
           {"m31.fits", 1, 0, "m31.fits"},
           {"m31.fits", 3, 0, "m31-001.fits"},
           {"dir/m31.fits.gz", 12, 11, "dir/m31-012.fits.gz"},
           {"m31", 2, 1, "m31-002"},
           {"m31.png", 2, 0, "m31-001.png"}}) {
    EXPECT_EQ(NumberedPath(path, index, count), expected);
  }
}

}  // namespace
}  // namespace corva::capture
