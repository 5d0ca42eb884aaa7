// FITS files in and out: the captured image (16-bit unsigned, BZERO 32768),
// dark frames to subtract and scenes for the simulated camera.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corva/camera.h"
#include "fits_header.h"

namespace corva::capture {

// The camera layer's image: pixels row by row, the first line read out first,
// with the binning and the window's origin.
using Image = corva::Image;

// What the header says about the exposure. Pixel sizes are those of one
// delivered (binned) pixel.

struct FitsResult {
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Writes a primary image of unsigned 16-bit values with the keywords of its
// metadata and layout (fits_header.h), written by corva-capture, of
// `object` when one is named; replaces the file.
FitsResult WriteFits(const std::string& path, const Image& image,
                     const std::optional<std::string>& object = std::nullopt,
                     const std::vector<fits::Keyword>& more = {});

// A frame read back: its pixels, with the binning and origin of XBINNING,
// YBINNING, XORGSUBF and YORGSUBF in the image, so that it serves as a dark as
// it stands; and the exposure time a dark is compared by.
struct FitsFrame {
  Image image;
  std::optional<double> exposureSeconds;
};

// The largest image a reader takes, and what sets it ("the readout"): a
// file whose header claims more is refused before its pixels are read.
struct FitsLimit {
  int width = 0;
  int height = 0;
  std::string what;
};

// Reads a 2-D image as unsigned 16-bit values (values outside 0 to 65535 are
// clamped).
FitsResult ReadFits(const std::string& path, const FitsLimit& limit, FitsFrame& frame);

// Reads a 2-D image as floating-point values, rows first.
FitsResult ReadFitsValues(const std::string& path, const FitsLimit& limit, int& width, int& height,
                          std::vector<double>& values);

}  // namespace corva::capture
