// The keywords an image of a Corva camera carries in its FITS header, the
// same in every program that writes one (corva-capture, indi_corva_ccd):
// exposure and start, frame type, camera and CCD, binning, pixel size, gain,
// pedestal, subframe origin, readout mode, temperatures, row order.
#pragma once

#include <fitsio.h>

#include <optional>
#include <string>
#include <vector>

#include "corva/camera.h"

namespace corva::fits {

struct Keyword {
  enum class Type { kInteger, kReal, kText, kLogical };
  const char* name;
  Type type;
  int integer = 0;
  double real = 0;
  std::string text;
  const char* comment;
};

// Where the image's pixels lie on the readout mode's image.
struct ImageLayout {
  int xBinning = 1;
  int yBinning = 1;
  int x = 0;  // origin of the window in binned pixels
  int y = 0;
};

inline ImageLayout LayoutOf(const Image& image) {
  return {image.xBinning, image.yBinning, image.x, image.y};
}

// The keywords of an image with `metadata` and `layout`, written by
// `program` (SWCREATE), of `object` when one is named. PEDESTAL, CCD-TEMP,
// SET-TEMP and OBJECT only where their values are known.
std::vector<Keyword> ImageKeywords(const ImageMetadata& metadata, const ImageLayout& layout,
                                   const char* program,
                                   const std::optional<std::string>& object = std::nullopt);

// What a self-guided exposure's header says of the guiding during it.
struct GuidingFacts {
  int steps = 0;
  double raRms = 0;  // pixels of the tracking CCD
  double decRms = 0;
  double totalRms = 0;
  std::optional<double> totalRmsArcsec;
  double starX = 0;  // the guide star on the tracking CCD
  double starY = 0;
  double westAngleDegrees = 0;  // the calibration's RA axis against the lines
  double northAngleDegrees = 0;
};

// GUIDING (T), GUIDSTEP, GUIDRARM, GUIDDERM, GUIDRMS, GUIDRMSA (with the
// arcseconds), GUIDSTRX, GUIDSTRY, GUIDCALW, GUIDCALN.
std::vector<Keyword> GuidingKeywords(const GuidingFacts& facts);

// Sets each keyword in the current header of `f` (replacing one of the same
// name), cfitsio's way: nothing once `*status` is not 0.
void WriteKeywords(fitsfile* f, const std::vector<Keyword>& keywords, int* status);

}  // namespace corva::fits
