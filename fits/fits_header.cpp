/*
 * Builds lists of FITS header keywords from an image's metadata and from guiding results, and
 * writes such lists into an open file through CFITSIO. The two builders touch no file;
 * WriteKeywords alone does, so the lists can be put together before the file exists. A fact that
 * is unknown leaves its keyword out instead of giving it a placeholder value.
 */
#include "fits_header.h"

#include <cmath>

namespace corva::fits {

namespace {

// Collects keywords in the order they are added. Each method fills the one value field that
// belongs to its type, and WriteKeywords reads only that field. Names and comments are kept as
// pointers, so they must outlive the list, as string literals do.
class Keywords {
 public:
  void Integer(const char* name, int value, const char* comment) {
    list_.push_back({name, Keyword::Type::kInteger, value, 0, {}, comment});
  }
  void Real(const char* name, double value, const char* comment) {
    list_.push_back({name, Keyword::Type::kReal, 0, value, {}, comment});
  }
  void Text(const char* name, std::string value, const char* comment) {
    list_.push_back({name, Keyword::Type::kText, 0, 0, std::move(value), comment});
  }
  void Logical(const char* name, bool value, const char* comment) {
    list_.push_back({name, Keyword::Type::kLogical, value ? 1 : 0, 0, {}, comment});
  }
  // Moves the list out, so it is the last call on a collector.
  std::vector<Keyword> Take() { return std::move(list_); }

 private:
  std::vector<Keyword> list_;
};

}  // namespace

std::vector<Keyword> ImageKeywords(const ImageMetadata& m, const ImageLayout& layout,
                                   const char* program, const std::optional<std::string>& object) {
  Keywords k;
  k.Real("EXPTIME", m.duration.count(), "[s] exposure time");
  // The same value under a second name, as with GAIN and EGAIN or READMODE and READOUTM below; a
  // change to one has to be made to both.
  k.Real("EXPOSURE", m.duration.count(), "[s] exposure time");
  k.Text("DATE-OBS", UtcText(m.start), "[UTC] start of the exposure");
  k.Text("IMAGETYP", std::string(FrameTypeName(m.frame)), "type of image");
  k.Text("INSTRUME", m.cameraName, "camera");
  k.Integer("XBINNING", layout.xBinning, "binning factor across");
  k.Integer("YBINNING", layout.yBinning, "binning factor along the columns");
  k.Real("XPIXSZ", m.pixelWidthMicrons, "[um] pixel width, binning included");
  k.Real("YPIXSZ", m.pixelHeightMicrons, "[um] pixel height, binning included");
  k.Real("GAIN", m.gain, "[e-/ADU] gain");
  k.Real("EGAIN", m.gain, "[e-/ADU] gain");
  // Every value carries the pedestal; the keyword is what takes it off.
  if (m.pedestal) k.Integer("PEDESTAL", -*m.pedestal, "add to pixel values to get zero-based ADU");
  k.Integer("XORGSUBF", layout.x, "[binned px] subframe origin, x");
  k.Integer("YORGSUBF", layout.y, "[binned px] subframe origin, y");
  // A FITS header cannot hold NaN or infinity, so such a reading is left out.
  if (m.cooling && m.cooling->ccdCelsius && std::isfinite(*m.cooling->ccdCelsius)) {
    k.Real("CCD-TEMP", *m.cooling->ccdCelsius, "[C] CCD temperature");
    // The setpoint means something only while the cooler regulates, and it is written only beside
    // a measured temperature.
    if (m.cooling->regulating && m.cooling->setpointCelsius &&
        std::isfinite(*m.cooling->setpointCelsius)) {
      k.Real("SET-TEMP", *m.cooling->setpointCelsius, "[C] cooling setpoint");
    }
  }
  if (object) k.Text("OBJECT", *object, "target");
  k.Text("CCDNAME", std::string(CcdName(m.ccd)), "CCD read out");
  k.Integer("READMODE", m.mode, "readout mode of the camera");
  k.Integer("READOUTM", m.mode, "readout mode of the camera");
  k.Text("ROWORDER", "TOP-DOWN", "first row is the first line read out");
  k.Text("SWCREATE", program, "program that wrote this file");
  return k.Take();
}

std::vector<Keyword> GuidingKeywords(const GuidingFacts& g) {
  Keywords k;
  k.Logical("GUIDING", true, "self-guided with the tracking CCD");
  k.Integer("GUIDSTEP", g.steps, "guide steps during the exposure");
  k.Real("GUIDRARM", g.raRms, "[px] guide error rms, RA, tracking CCD pixels");
  k.Real("GUIDDERM", g.decRms, "[px] guide error rms, Dec, tracking CCD pixels");
  k.Real("GUIDRMS", g.totalRms, "[px] guide error rms, total");
  // Present only when the pixel scale was known; the values in pixels are written regardless.
  if (g.totalRmsArcsec) k.Real("GUIDRMSA", *g.totalRmsArcsec, "[arcsec] guide error rms, total");
  k.Real("GUIDSTRX", g.starX, "[px] guide star x on the tracking CCD");
  k.Real("GUIDSTRY", g.starY, "[px] guide star y on the tracking CCD");
  k.Real("GUIDCALW", g.westAngleDegrees, "[deg] calibration: RA (west) axis angle");
  k.Real("GUIDCALN", g.northAngleDegrees, "[deg] calibration: Dec (north) axis angle");
  return k.Take();
}

// CFITSIO calls do nothing once *status holds an error, so after a failure the rest of the loop
// has no effect and the caller can check once at the end. An existing keyword is replaced, a new
// one appended.
void WriteKeywords(fitsfile* f, const std::vector<Keyword>& keywords, int* status) {
  for (const Keyword& k : keywords) {
    switch (k.type) {
      case Keyword::Type::kInteger: {
        // CFITSIO takes the value through a non-const void pointer, so a local copy is passed
        // instead of the const list's own field.
        int value = k.integer;
        fits_update_key(f, TINT, k.name, &value, k.comment, status);
        break;
      }
      case Keyword::Type::kReal: {
        double value = k.real;
        fits_update_key(f, TDOUBLE, k.name, &value, k.comment, status);
        break;
      }
      case Keyword::Type::kText:
        // The cast only satisfies that same parameter type; the text is read, not changed.
        fits_update_key(f, TSTRING, k.name, const_cast<char*>(k.text.c_str()), k.comment, status);
        break;
      case Keyword::Type::kLogical: {
        // TLOGICAL expects an int, not a bool, which is why logical values are stored as 1 or 0 in
        // the integer field.
        int value = k.integer;
        fits_update_key(f, TLOGICAL, k.name, &value, k.comment, status);
        break;
      }
    }
  }
}

}  // namespace corva::fits
