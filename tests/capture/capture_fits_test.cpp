// The FITS file corva-capture writes, read back with cfitsio as astronomy
// software reads it.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "capture_files.h"
#include "fits_image.h"

namespace corva::capture {
namespace {

// Writes a small image with WriteFits and examines the file from two sides: through cfitsio
// itself, keyword by keyword, and through ReadFits. Sample supplies the pixels and Exposed adds
// metadata without touching them, so pixels read back can be compared with Sample in either case.
// GoogleTest builds a new fixture for each test, and TearDown removes the file at path_, ignoring
// the error when a test made none. A test that writes under another name has to remove that file
// itself.
class FitsFileTest : public testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }

  static Image Sample() {
    Image image;
    image.width = 7;
    image.height = 5;
    // The values run 0, 1000, 2000 and so on for 35 pixels, and the last one is then raised to
    // 65535. Values above 32767 matter here, because a reader that took the data for plain signed
    // 16-bit numbers would return them negative.
    for (int i = 0; i < image.width * image.height; ++i) {
      image.pixels.push_back(static_cast<std::uint16_t>(i * 1000));
    }
    image.pixels.front() = 0;
    image.pixels.back() = 65535;
    return image;
  }

  // The image with the metadata of an exposure: binned 2 x 3 at (12, 34),
  // cooled, with the pedestal the driver adds.
  static Image Exposed() {
    Image image = Sample();
    image.xBinning = 2;
    image.yBinning = 3;
    image.x = 12;
    image.y = 34;
    ImageMetadata& m = image.metadata;
    m.duration = corva::Seconds(2.5);
    // The odd 250 ms checks that DATE-OBS keeps the fraction of a second: it must come back as
    // 05.250.
    m.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'709'327'045'250));
    m.pixelWidthMicrons = 18.0;
    m.pixelHeightMicrons = 27.0;
    m.cameraName = "Nerith Corva-B Dual CCD Camera";
    m.frame = FrameType::kLight;
    m.gain = 2.3;
    m.pedestal = 100;
    m.cooling = CoolingStatus{};
    m.cooling->ccdCelsius = -12.5;
    m.cooling->regulating = true;
    m.cooling->setpointCelsius = -12.0;
    m.ccd = Ccd::kImaging;
    m.mode = 0;
    return image;
  }

  std::string path_ = test::TempPath("capture_fits_test", ".fits");
};

// status must start at 0, since cfitsio functions return at once when handed an earlier error. A
// missing keyword fails the test by name but does not stop it, so the remaining keywords are still
// checked.
std::string TextKey(fitsfile* f, const char* name) {
  char value[FLEN_VALUE] = {};
  int status = 0;
  fits_read_key(f, TSTRING, name, value, nullptr, &status);
  EXPECT_EQ(status, 0) << name;
  return value;
}

// A missing keyword leaves value at 0, which is also what READMODE expects, so only the status
// check tells the two apart.
double NumberKey(fitsfile* f, const char* name) {
  double value = 0;
  int status = 0;
  fits_read_key(f, TDOUBLE, name, &value, nullptr, &status);
  EXPECT_EQ(status, 0) << name;
  return value;
}

TEST_F(FitsFileTest, HoldsUnsignedSixteenBitDataAndTheExposureKeywords) {
  const Image image = Exposed();
  ASSERT_TRUE(WriteFits(path_, image, "M 42").ok());

  fitsfile* f = nullptr;
  // One status runs through the direct cfitsio calls below. The first error stays in it and turns
  // later calls into no-ops, so the check after closing covers them all.
  int status = 0;
  fits_open_image(&f, path_.c_str(), READONLY, &status);
  ASSERT_EQ(status, 0);
  int bitpix = 0;
  int axes = 0;
  // FITS counts the fastest-varying axis first, so size[0] is the width and size[1] the height.
  long size[2] = {};
  fits_get_img_param(f, 2, &bitpix, &axes, size, &status);
  EXPECT_EQ(bitpix, SHORT_IMG);
  EXPECT_EQ(axes, 2);
  EXPECT_EQ(size[0], 7);
  EXPECT_EQ(size[1], 5);
  EXPECT_EQ(NumberKey(f, "BZERO"), 32768);
  EXPECT_EQ(NumberKey(f, "BSCALE"), 1);

  EXPECT_EQ(NumberKey(f, "EXPTIME"), 2.5);
  EXPECT_EQ(TextKey(f, "DATE-OBS"), "2024-03-01T21:04:05.250");
  EXPECT_EQ(NumberKey(f, "XBINNING"), 2);
  EXPECT_EQ(NumberKey(f, "YBINNING"), 3);
  EXPECT_EQ(NumberKey(f, "XPIXSZ"), 18.0);
  EXPECT_EQ(NumberKey(f, "YPIXSZ"), 27.0);
  EXPECT_EQ(TextKey(f, "INSTRUME"), "Nerith Corva-B Dual CCD Camera");
  EXPECT_EQ(TextKey(f, "IMAGETYP"), "Light Frame");
  // 2.3 has no exact binary form, so this comparison allows a few units in the last place; values
  // such as 2.5 and -12.5 are exact and compare with EXPECT_EQ.
  EXPECT_DOUBLE_EQ(NumberKey(f, "GAIN"), 2.3);
  // The keyword carries the opposite sign of the metadata: a pedestal of 100 is written as -100.
  EXPECT_EQ(NumberKey(f, "PEDESTAL"), -100);
  EXPECT_EQ(NumberKey(f, "XORGSUBF"), 12);
  EXPECT_EQ(NumberKey(f, "YORGSUBF"), 34);
  EXPECT_EQ(NumberKey(f, "CCD-TEMP"), -12.5);
  EXPECT_EQ(NumberKey(f, "SET-TEMP"), -12.0);
  EXPECT_EQ(TextKey(f, "OBJECT"), "M 42");
  EXPECT_EQ(TextKey(f, "CCDNAME"), "imaging");
  EXPECT_EQ(NumberKey(f, "READMODE"), 0);
  EXPECT_EQ(TextKey(f, "ROWORDER"), "TOP-DOWN");
  EXPECT_EQ(TextKey(f, "SWCREATE"), "corva-capture");

  // Reading as TUSHORT lets cfitsio apply BZERO, which gives back the original values. Pixel
  // numbers start at 1, not 0.
  std::vector<std::uint16_t> read(image.pixels.size());
  int anyNull = 0;
  fits_read_img(f, TUSHORT, 1, static_cast<LONGLONG>(read.size()), nullptr, read.data(), &anyNull,
                &status);
  EXPECT_EQ(read, image.pixels);

  // Stored as signed 16-bit values offset by BZERO.
  fits_set_bscale(f, 1.0, 0.0, &status);
  std::vector<short> raw(image.pixels.size());
  fits_read_img(f, TSHORT, 1, static_cast<LONGLONG>(raw.size()), nullptr, raw.data(), &anyNull,
                &status);
  // With scaling switched off, the stored numbers show: 0 - 32768 = -32768 and 65535 - 32768 =
  // 32767.
  EXPECT_EQ(raw.front(), -32768);
  EXPECT_EQ(raw.back(), 32767);
  fits_close_file(f, &status);
  EXPECT_EQ(status, 0);
}

TEST_F(FitsFileTest, LeavesOutTheTemperatureWhenUnknown) {
  Image image = Exposed();
  image.metadata.cooling.reset();
  ASSERT_TRUE(WriteFits(path_, image).ok());
  fitsfile* f = nullptr;
  int status = 0;
  fits_open_image(&f, path_.c_str(), READONLY, &status);
  double value = 0;
  fits_read_key(f, TDOUBLE, "CCD-TEMP", &value, nullptr, &status);
  // A failed open would have left its own code in status, so this exact code also shows that the
  // file was opened.
  EXPECT_EQ(status, KEY_NO_EXIST);
  status = 0;
  fits_close_file(f, &status);
}

TEST_F(FitsFileTest, ReadsBackAsADarkWithItsWindow) {
  ASSERT_TRUE(WriteFits(path_, Exposed()).ok());
  ASSERT_TRUE(WriteFits(path_, Exposed()).ok()) << "an existing file is replaced";
  FitsFrame frame;
  ASSERT_TRUE(ReadFits(path_, {4096, 4096, "a test image"}, frame).ok());
  EXPECT_EQ(frame.image.width, 7);
  EXPECT_EQ(frame.image.height, 5);
  // The pixels come back as written: the pedestal in the header is not subtracted from them.
  EXPECT_EQ(frame.image.pixels, Sample().pixels);
  EXPECT_EQ(frame.image.xBinning, 2);
  EXPECT_EQ(frame.image.yBinning, 3);
  EXPECT_EQ(frame.image.x, 12);
  EXPECT_EQ(frame.image.y, 34);
  EXPECT_EQ(frame.exposureSeconds, 2.5);
}

TEST_F(FitsFileTest, ANameEndingInGzIsWrittenCompressed) {
  const std::string path = path_ + ".gz";
  ASSERT_TRUE(WriteFits(path, Exposed()).ok());
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // Elements of a braced list are evaluated left to right, so the two reads keep the file's order.
  // These are the two bytes that open a gzip file.
  const int magic[2] = {std::fgetc(file), std::fgetc(file)};
  std::fclose(file);
  EXPECT_EQ(magic[0], 0x1f);
  EXPECT_EQ(magic[1], 0x8b);
  FitsFrame frame;
  ASSERT_TRUE(ReadFits(path, {4096, 4096, "a test image"}, frame).ok());
  EXPECT_EQ(frame.image.pixels, Sample().pixels);
  std::remove(path.c_str());
}

TEST_F(FitsFileTest, ReportsAFileThatCannotBeReadOrWritten) {
  FitsFrame frame;
  FitsResult r = ReadFits(path_ + ".missing", {4096, 4096, "a test image"}, frame);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.find(".missing"), std::string::npos) << r.error;
  EXPECT_FALSE(WriteFits("/nonexistent-directory/x.fits", Exposed()).ok());
}

}  // namespace
}  // namespace corva::capture
