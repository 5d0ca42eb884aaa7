/*
 * Runs the guider around a sequence of exposures, prints its rms and draws its errors as a PNG.
 * Begin goes from star to calibration to settled guiding; BetweenImages, ImageStarts and Facts
 * then work on the running guider, and End stops it. The callback given to Start fills steps_
 * under stepsMutex_, and End passes that list to WriteGuidePlot. The log has to be open before
 * Start and stay open until Stop, because the callback writes to it outside the lock. Failures are
 * returned as text, with an empty string for success.
 */
#include "guiding.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "error_text.h"
#include "files.h"
#include "png_preview.h"

namespace corva::capture {
namespace {

constexpr double kArcsecPerRadian = 206264.806;

std::string Failure(const char* what, std::error_code e) {
  return std::string(what) + " failed: " + tools::FailureText(e);
}

}  // namespace

SelfGuiding::SelfGuiding(const Options& options, Camera& camera, std::FILE* out)
    : o_(options), camera_(camera), out_(out) {
  GuiderOptions g;
  g.exposure = Seconds(o_.guideExposureHundredths / 100.0);
  // With the simulated mount the focal length is known, and with it the
  // tracking CCD's scale.
  const CcdDescription* tracking = camera_.identity().Find(Ccd::kTracking);
  if (o_.mount && tracking != nullptr && !o_.port) {
    // Pixel size over focal length, both in microns, is the angle in radians: 7.4 microns at 1000
    // mm gives 7.4 / 1,000,000 * 206264.806, about 1.53 arcseconds per pixel.
    const double mm = o_.mount->focalLengthMm;
    g.arcsecPerPixel =
        std::array<double, 2>{tracking->pixelWidthMicrons / (mm * 1000) * kArcsecPerRadian,
                              tracking->pixelHeightMicrons / (mm * 1000) * kArcsecPerRadian};
  }
  guider_ = std::make_unique<Guider>(camera_, g);
}

SelfGuiding::~SelfGuiding() {
  // Stop comes first because the guider's callback writes to log_. End sets log_ to null after
  // closing it, so the file is not closed twice.
  guider_->Stop();
  if (log_ != nullptr) std::fclose(log_);
}

std::string SelfGuiding::Begin() {
  Result<GuideStar> star = guider_->SelectStar();
  if (!star) return Failure("selecting a guide star", star.error());
  std::fprintf(out_, "guide star: %.1f, %.1f on the tracking CCD, SNR %.0f\n", star->x, star->y,
               star->snr);
  std::optional<GuideCalibration> calibration;
  if (o_.calibration) {
    // A file that cannot be opened is no failure: the calibration is then made below and written
    // to this path. A file that opens but does not parse ends Begin, so its content is not
    // overwritten.
    std::ifstream in(*o_.calibration);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      calibration = GuideCalibration::Parse(text.str());
      if (!calibration) return "--calibration: " + *o_.calibration + " holds no calibration";
      guider_->UseCalibration(*calibration);
      std::fprintf(out_, "calibration read from %s\n", o_.calibration->c_str());
    }
  }
  if (!calibration) {
    Result<GuideCalibration> made = guider_->Calibrate();
    if (!made) return Failure("calibrating the guider", made.error());
    calibration = *made;
    if (o_.calibration) {
      const std::string text = calibration->Text();
      // The span only views the characters of text, so text has to stay alive until ReplaceFile
      // returns.
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size());
      if (std::string e = ReplaceFile(*o_.calibration, bytes); !e.empty()) {
        return "--calibration: " + e;
      }
    }
  }
  std::fprintf(out_,
               "calibration: RA %.2f px/s at %.1f deg, Dec %.2f px/s at %.1f deg, %.1f deg off "
               "square\n",
               calibration->WestRate(), calibration->westAngleDegrees, calibration->NorthRate(),
               calibration->northAngleDegrees, calibration->orthogonalityErrorDegrees);
  if (o_.guideLog) {
    log_ = std::fopen(o_.guideLog->c_str(), "w");
    if (log_ == nullptr) return "--guide-log: " + *o_.guideLog + ": " + std::strerror(errno);
    std::fprintf(log_, "%s\n", GuideLogHeader().c_str());
  }
  std::error_code e = guider_->Start([this](const GuideStep& step) {
    if (log_ != nullptr) std::fprintf(log_, "%s\n", GuideLogLine(step).c_str());
    const std::lock_guard<std::mutex> hold(stepsMutex_);
    steps_.push_back(step);
  });
  if (e) return Failure("starting the guider", e);
  if (std::error_code s = guider_->WaitSettled()) return Failure("settling", s);
  return {};
}

std::string SelfGuiding::BetweenImages() {
  if (o_.dither && *o_.dither > 0) {
    if (std::error_code e = guider_->Dither(*o_.dither)) return Failure("dithering", e);
  }
  return {};
}

// Call before an exposure, so that Facts covers that image alone. steps_ is not cleared, so the
// plot still spans the whole run.
void SelfGuiding::ImageStarts() { guider_->ResetStats(); }

fits::GuidingFacts SelfGuiding::Facts() const {
  const GuideStats s = guider_->Stats();
  fits::GuidingFacts f;
  f.steps = s.steps;
  f.raRms = s.raRms;
  f.decRms = s.decRms;
  f.totalRms = s.totalRms;
  f.totalRmsArcsec = s.totalRmsArcsec;
  // The star's position and the calibration angles are filled in only when the guider has them;
  // otherwise these fields keep their defaults.
  if (std::optional<GuideStep> last = guider_->LastStep()) {
    f.starX = last->x;
    f.starY = last->y;
  }
  if (std::optional<GuideCalibration> c = guider_->calibration()) {
    f.westAngleDegrees = c->westAngleDegrees;
    f.northAngleDegrees = c->northAngleDegrees;
  }
  return f;
}

std::string SelfGuiding::End() {
  const GuideStats s = guider_->Stats();
  guider_->Stop();
  if (s.totalRmsArcsec) {
    std::fprintf(out_, "guide rms: RA %.3f, Dec %.3f, total %.3f px (%.2f\"), %d steps\n", s.raRms,
                 s.decRms, s.totalRms, *s.totalRmsArcsec, s.steps);
  } else {
    std::fprintf(out_, "guide rms: RA %.3f, Dec %.3f, total %.3f px, %d steps\n", s.raRms, s.decRms,
                 s.totalRms, s.steps);
  }
  if (log_ != nullptr) {
    std::fclose(log_);
    log_ = nullptr;
  }
  if (o_.guidePlot) {
    const std::lock_guard<std::mutex> hold(stepsMutex_);
    if (std::string e = WriteGuidePlot(*o_.guidePlot, steps_); !e.empty()) return e;
    std::fprintf(out_, "%s: guide plot\n", o_.guidePlot->c_str());
  }
  return {};
}

// ---- The plot ------------------------------------------------------------------------

namespace {

struct Canvas {
  int width;
  int height;
  std::vector<std::uint8_t> rgb;
  Canvas(int w, int h) : width(w), height(h), rgb(static_cast<std::size_t>(w * h * 3), 255) {}
  void Put(int x, int y, std::array<std::uint8_t, 3> c) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    std::memcpy(&rgb[static_cast<std::size_t>((y * width + x) * 3)], c.data(), 3);
  }
  // Integer line stepping with both ends drawn. dy is kept negative, so e weighs the x steps
  // against the y steps: from (0,0) to (3,1) it starts at 3 - 1 = 2 and the pixels are (0,0),
  // (1,0), (2,1) and (3,1). Points off the canvas are dropped by Put.
  void Line(int x0, int y0, int x1, int y1, std::array<std::uint8_t, 3> c) {
    const int dx = std::abs(x1 - x0);
    const int dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1;
    const int sy = y0 < y1 ? 1 : -1;
    int e = dx + dy;
    for (;;) {
      Put(x0, y0, c);
      if (x0 == x1 && y0 == y1) return;
      const int e2 = 2 * e;
      if (e2 >= dy) {
        e += dy;
        x0 += sx;
      }
      if (e2 <= dx) {
        e += dx;
        y0 += sy;
      }
    }
  }
};

}  // namespace

std::string WriteGuidePlot(const std::string& path, const std::vector<GuideStep>& steps) {
  constexpr int kWidth = 900;
  constexpr int kHeight = 320;
  constexpr int kMargin = 20;
  Canvas c(kWidth, kHeight);
  double longest = 1;
  double span = 1;
  for (const GuideStep& s : steps) {
    if (s.lost) continue;
    longest = std::max({longest, std::fabs(s.raError), std::fabs(s.decError)});
    span = std::max(span, s.time.count());
  }
  // Rounded up so that the scale ends on a whole grid line. A worst error of 2.3 gives 3, and py
  // then maps +3 to row 20, 0 to row 160 and -3 to row 300.
  const int pixels = static_cast<int>(std::ceil(longest));  // the plot's half height, in pixels
  const double first = steps.empty() ? 0 : steps.front().time.count();
  // Until here span holds the latest time of a step that was not lost; now it becomes a duration.
  // The floor of 1 keeps px from dividing by zero when there is one step or none.
  span = std::max(span - first, 1.0);
  const auto px = [&](double t) {
    return kMargin + static_cast<int>(std::lround((t - first) / span * (kWidth - 2 * kMargin)));
  };
  const auto py = [&](double e) {
    return kHeight / 2 - static_cast<int>(std::lround(e / pixels * (kHeight / 2 - kMargin)));
  };
  const std::array<std::uint8_t, 3> grid{225, 225, 225};
  for (int p = -pixels; p <= pixels; ++p) {
    c.Line(kMargin, py(p), kWidth - kMargin, py(p),
           p == 0 ? std::array<std::uint8_t, 3>{90, 90, 90} : grid);
  }
  for (double t = first; t <= first + span; t += 60)
    c.Line(px(t), kMargin, px(t), kHeight - kMargin, grid);
  const std::array<std::uint8_t, 3> ra{30, 80, 220};
  const std::array<std::uint8_t, 3> dec{220, 40, 40};
  const GuideStep* previous = nullptr;
  for (const GuideStep& s : steps) {
    if (s.lost) {
      previous = nullptr;  // a gap where the star was lost
      continue;
    }
    if (previous != nullptr) {
      c.Line(px(previous->time.count()), py(previous->raError), px(s.time.count()), py(s.raError),
             ra);
      c.Line(px(previous->time.count()), py(previous->decError), px(s.time.count()), py(s.decError),
             dec);
    }
    previous = &s;
  }

  return WritePng(path, kWidth, kHeight, true, c.rgb);
}

}  // namespace corva::capture
