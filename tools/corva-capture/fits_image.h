// FITS files in and out: the captured image (16-bit unsigned, BZERO 32768),
// dark frames to subtract and scenes for the simulated camera.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corva::capture {

// Pixels row by row, the first line read out first.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> pixels;
  std::uint16_t& at(int x, int y) {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
  std::uint16_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
};

// What the header says about the exposure. Pixel sizes are those of one
// delivered (binned) pixel.
struct ExposureHeader {
  double exposureSeconds = 0;
  std::string dateObs;  // start of the exposure, UTC, "YYYY-MM-DDThh:mm:ss.sss"
  int xBinning = 1;
  int yBinning = 1;
  double xPixelMicrons = 0;
  double yPixelMicrons = 0;
  std::string instrument;
  std::string imageType;
  double gain = 0;   // electrons per ADU
  int pedestal = 0;  // added to each value to give zero-based ADU
  int xOrigin = 0;   // subframe origin, binned pixels
  int yOrigin = 0;
  std::optional<double> ccdTemperature;  // degrees Celsius
  std::optional<std::string> object;
  std::string ccdName;  // "imaging" or "tracking"
  int readoutMode = 0;
};

struct FitsResult {
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Writes a primary image of unsigned 16-bit values, replacing the file.
FitsResult WriteFits(const std::string& path, const Image& image, const ExposureHeader& header);

// A frame read back: its pixels and the keywords a dark is matched by.
struct FitsFrame {
  Image image;
  int xBinning = 1;
  int yBinning = 1;
  int xOrigin = 0;
  int yOrigin = 0;
  std::optional<double> exposureSeconds;
};

// Reads a 2-D image as unsigned 16-bit values (values outside 0 to 65535 are
// clamped).
FitsResult ReadFits(const std::string& path, FitsFrame& frame);

// Reads a 2-D image as floating-point values, rows first.
FitsResult ReadFitsValues(const std::string& path, int& width, int& height,
                          std::vector<double>& values);

}  // namespace corva::capture
