#include "png_preview.h"

#include <png.h>

#include <algorithm>
#include <cmath>

#include "files.h"

namespace corva::capture {
namespace {

// Value below which a fraction of the pixels lie, from a histogram of the
// whole 16-bit range.
double Percentile(const std::vector<std::size_t>& histogram, std::size_t count, double fraction) {
  const auto target = static_cast<std::size_t>(fraction * static_cast<double>(count - 1));
  std::size_t seen = 0;
  for (std::size_t v = 0; v < histogram.size(); ++v) {
    seen += histogram[v];
    if (seen > target) return static_cast<double>(v);
  }
  return static_cast<double>(histogram.size() - 1);
}

// Where the stretch turns from linear to logarithmic, in units of the sky's
// noise.
constexpr double kSoftnessInSigma = 3.0;

// libpng's output, gathered in memory and written whole.
void Append(png_structp png, png_bytep data, png_size_t length) {
  auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  bytes->insert(bytes->end(), data, data + length);
}

void NoFlush(png_structp) {}

}  // namespace

Stretch ChooseStretch(const Image& image) {
  Stretch s;
  if (image.pixels.empty()) return s;
  const std::size_t count = image.pixels.size();
  std::vector<std::size_t> histogram(65536, 0);
  for (std::uint16_t v : image.pixels) ++histogram[v];
  s.black = Percentile(histogram, count, 0.5);
  s.white = Percentile(histogram, count, 1.0);
  if (s.white <= s.black) s.white = s.black + 1;
  // The sky's noise from the median absolute deviation, which the stars
  // barely move.
  std::vector<std::size_t> deviations(65536, 0);
  for (std::size_t v = 0; v < histogram.size(); ++v) {
    deviations[static_cast<std::size_t>(std::fabs(static_cast<double>(v) - s.black))] +=
        histogram[v];
  }
  const double sigma = std::max(1.0, 1.4826 * Percentile(deviations, count, 0.5));
  s.softness = kSoftnessInSigma * sigma;
  return s;
}

std::vector<std::uint8_t> ApplyStretch(const Image& image, const Stretch& s) {
  std::vector<std::uint8_t> out(image.pixels.size());
  const double scale = 255.0 / std::asinh((s.white - s.black) / s.softness);
  // A lookup over the 16-bit values keeps large frames quick.
  std::vector<std::uint8_t> table(65536);
  for (std::size_t v = 0; v < table.size(); ++v) {
    double x = std::clamp(static_cast<double>(v), s.black, s.white) - s.black;
    table[v] = static_cast<std::uint8_t>(std::lround(std::asinh(x / s.softness) * scale));
  }
  std::transform(image.pixels.begin(), image.pixels.end(), out.begin(),
                 [&table](std::uint16_t v) { return table[v]; });
  return out;
}

std::string WritePng(const std::string& path, int width, int height, bool rgb,
                     const std::vector<std::uint8_t>& pixels) {
  std::vector<std::uint8_t> file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return path + ": cannot start the PNG writer";
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return path + ": cannot start the PNG writer";
  }
  // libpng reports its errors by longjmp back here; nothing with a
  // destructor is created between here and the end of the writes.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return path + ": cannot write the PNG file";
  }
  png_set_write_fn(png, &file, &Append, &NoFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t row = static_cast<std::size_t>(width) * (rgb ? 3 : 1);
  for (int y = 0; y < height; ++y) {
    png_write_row(png,
                  const_cast<std::uint8_t*>(pixels.data()) + static_cast<std::size_t>(y) * row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return ReplaceFile(path, file);
}

std::string WritePreview(const std::string& path, const Image& image) {
  if (image.width <= 0 || image.height <= 0) return path + ": empty image";
  return WritePng(path, image.width, image.height, false,
                  ApplyStretch(image, ChooseStretch(image)));
}

}  // namespace corva::capture
