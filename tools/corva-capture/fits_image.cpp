#include "fits_image.h"

#include <fitsio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>

#include "files.h"
#include "fits_header.h"

namespace corva::capture {
namespace {

std::string StatusText(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  return text;
}

// Opens and closes one file; every cfitsio call after a failure is a no-op
// with the status kept, so the first failure is the one reported.
class FitsFile {
 public:
  ~FitsFile() {
    if (file_ != nullptr) {
      int ignored = 0;
      fits_close_file(file_, &ignored);
    }
  }
  fitsfile*& get() { return file_; }
  int status = 0;

  // Closes now, so that a failure to flush the file counts.
  void Close() {
    if (file_ != nullptr) fits_close_file(file_, &status);
    file_ = nullptr;
  }

 private:
  fitsfile* file_ = nullptr;
};

FitsResult Failure(const std::string& path, const std::string& what, int status) {
  return FitsResult{path + ": " + what + ": " + StatusText(status)};
}

std::optional<int> ReadIntKey(FitsFile& f, const char* name) {
  int value = 0;
  int status = 0;
  fits_read_key(f.get(), TINT, name, &value, nullptr, &status);
  if (status != 0) return std::nullopt;
  return value;
}

// The buffer of an in-memory FITS file, which cfitsio grows with realloc.
struct MemoryBuffer {
  ~MemoryBuffer() { std::free(data); }
  void* data = nullptr;
  std::size_t size = 0;
};

void* Reallocate(void* data, std::size_t size) { return std::realloc(data, size); }

// A name ending in ".gz" gets a gzip-compressed file, as cfitsio writes one.
bool Compressed(const std::string& path) { return path.ends_with(".gz"); }

bool Gzip(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<std::uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  deflateEnd(&z);
  return done;
}

// Opens `path` as it stands (no cfitsio file-name syntax: brackets, '!',
// "stdin" and the like are parts of the name) at its first HDU that holds
// an image, as fits_open_image would.
FitsResult OpenImage(const std::string& path, FitsFile& f, int& width, int& height) {
  fits_open_diskfile(&f.get(), path.c_str(), READONLY, &f.status);
  if (f.status != 0) return Failure(path, "cannot open", f.status);
  int hdus = 0;
  fits_get_num_hdus(f.get(), &hdus, &f.status);
  for (int hdu = 1; hdu <= hdus && f.status == 0; ++hdu) {
    int type = 0;
    int dimensions = 0;
    fits_movabs_hdu(f.get(), hdu, &type, &f.status);
    if (type != IMAGE_HDU) continue;
    fits_get_img_dim(f.get(), &dimensions, &f.status);
    if (dimensions > 0) break;
  }
  int axes = 0;
  long size[3] = {0, 0, 0};
  fits_get_img_dim(f.get(), &axes, &f.status);
  fits_get_img_size(f.get(), 3, size, &f.status);
  if (f.status != 0) return Failure(path, "cannot read the image size", f.status);
  if (axes != 2 && !(axes == 3 && size[2] == 1)) {
    return FitsResult{path + ": not a two-dimensional image"};
  }
  if (size[0] <= 0 || size[1] <= 0 || size[0] > 32767 || size[1] > 32767) {
    return FitsResult{path + ": image size out of range"};
  }
  width = static_cast<int>(size[0]);
  height = static_cast<int>(size[1]);
  return {};
}

// Opens a 2-D image and reads all its values, rows first; `f` stays open for
// the keywords.
FitsResult ReadImage(const std::string& path, FitsFile& f, const FitsLimit& limit, int& width,
                     int& height, std::vector<double>& values) {
  if (FitsResult r = OpenImage(path, f, width, height); !r.ok()) return r;
  // The header is checked before its size is trusted with memory.
  if (width > limit.width || height > limit.height) {
    return {path + " is " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels, larger than the " + std::to_string(limit.width) + " x " +
            std::to_string(limit.height) + " of " + limit.what};
  }
  values.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0);
  double nullValue = 0;  // no check for undefined pixels
  int anyNull = 0;
  fits_read_img(f.get(), TDOUBLE, 1, static_cast<LONGLONG>(values.size()), &nullValue,
                values.data(), &anyNull, &f.status);
  if (f.status != 0) return Failure(path, "cannot read the image", f.status);
  return {};
}

}  // namespace

FitsResult WriteFits(const std::string& path, const Image& image,
                     const std::optional<std::string>& object,
                     const std::vector<fits::Keyword>& more) {
  // Built in memory and written whole: cfitsio never sees the path, and the
  // target is replaced only by a complete file. With no growth step the
  // buffer ends the length of the file.
  MemoryBuffer memory;
  FitsFile f;
  fits_create_memfile(&f.get(), &memory.data, &memory.size, 0, &Reallocate, &f.status);
  if (f.status != 0) return Failure(path, "cannot create", f.status);

  long size[2] = {image.width, image.height};
  // USHORT_IMG is stored as BITPIX 16 with BZERO 32768 and BSCALE 1.
  fits_create_img(f.get(), USHORT_IMG, 2, size, &f.status);
  fits_write_img(f.get(), TUSHORT, 1, static_cast<LONGLONG>(image.pixels.size()),
                 const_cast<std::uint16_t*>(image.pixels.data()), &f.status);

  fits::WriteKeywords(
      f.get(), fits::ImageKeywords(image.metadata, fits::LayoutOf(image), "corva-capture", object),
      &f.status);
  fits::WriteKeywords(f.get(), more, &f.status);
  fits_write_date(f.get(), &f.status);
  f.Close();
  if (f.status != 0) return Failure(path, "cannot write", f.status);
  std::span<const std::uint8_t> bytes{static_cast<const std::uint8_t*>(memory.data), memory.size};
  std::vector<std::uint8_t> compressed;
  if (Compressed(path)) {
    if (!Gzip(bytes, compressed)) return FitsResult{path + ": cannot compress the file"};
    bytes = compressed;
  }
  return FitsResult{ReplaceFile(path, bytes)};
}

FitsResult ReadFits(const std::string& path, const FitsLimit& limit, FitsFrame& frame) {
  FitsFile f;
  int width = 0;
  int height = 0;
  std::vector<double> values;
  if (FitsResult r = ReadImage(path, f, limit, width, height, values); !r.ok()) return r;

  frame.image.width = width;
  frame.image.height = height;
  frame.image.pixels.resize(values.size());
  std::transform(values.begin(), values.end(), frame.image.pixels.begin(), [](double v) {
    if (!(v > 0)) return std::uint16_t{0};  // also NaN
    return static_cast<std::uint16_t>(std::min(std::lround(v), 65535L));
  });
  frame.image.xBinning = ReadIntKey(f, "XBINNING").value_or(1);
  frame.image.yBinning = ReadIntKey(f, "YBINNING").value_or(1);
  frame.image.x = ReadIntKey(f, "XORGSUBF").value_or(0);
  frame.image.y = ReadIntKey(f, "YORGSUBF").value_or(0);
  double seconds = 0;
  int status = 0;
  fits_read_key(f.get(), TDOUBLE, "EXPTIME", &seconds, nullptr, &status);
  if (status == 0) frame.exposureSeconds = seconds;
  return {};
}

FitsResult ReadFitsValues(const std::string& path, const FitsLimit& limit, int& width, int& height,
                          std::vector<double>& values) {
  FitsFile f;
  return ReadImage(path, f, limit, width, height, values);
}

}  // namespace corva::capture
