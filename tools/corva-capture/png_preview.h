// An 8-bit greyscale preview of a captured image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fits_image.h"

namespace corva::capture {

// An asinh stretch: black at the image's median (the sky), white at its
// brightest pixel, and linear up to a few times the sky's noise, logarithmic
// beyond. Faint stars then stand well out of a dark sky while the bright
// ones keep their cores.
struct Stretch {
  double black = 0;
  double white = 1;
  double softness = 1;  // ADU above black where the curve turns logarithmic
};

Stretch ChooseStretch(const Image& image);
// One byte per pixel, row by row.
std::vector<std::uint8_t> ApplyStretch(const Image& image, const Stretch& stretch);

// Writes 8-bit pixels (grey, or red, green and blue), row by row, as a PNG
// file; empty on success, else what went wrong.
std::string WritePng(const std::string& path, int width, int height, bool rgb,
                     const std::vector<std::uint8_t>& pixels);

// Writes the stretched image as an 8-bit greyscale PNG. Returns an empty
// string on success, else what went wrong.
std::string WritePreview(const std::string& path, const Image& image);

}  // namespace corva::capture
