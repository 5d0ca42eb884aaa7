// Self-guiding's figures, side by side in one run: a 300 s exposure of the
// simulated Corva-B's imaging CCD on (a) a perfect mount, (b) the default
// mount unguided, (c) the default mount self-guided with the tracking CCD.
// For each: the median star width (FWHM, from the area above half the
// peak) and elongation (from the second moments) of the bright, unsaturated,
// isolated stars of the charge the exposure left; for (c) the guide rms
// against the seeing's jitter, on the tracking CCD.
//
//   guiding_figures [--previews DIR]   DIR/unguided.png and DIR/guided.png:
//                                      the same corner of (b) and (c)
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corva/camera.h"
#include "corva/guider.h"
#include "corva/sim/bench_camera.h"
#include "corva/sim/camera_head.h"

namespace {

using namespace std::chrono_literals;
using corva::sim::ChargeImage;
using corva::sim::MountOptions;

// 180 * 3600 / pi; turns an angle on the sky into a length at the focus in main.
constexpr double kArcsecPerRadian = 206264.806;

// What one exposure yields. Widths are in pixels; elongation is the ratio of the long axis to the
// short one, 1 for a round star.
struct Figures {
  double fwhm = 0;
  double elongation = 0;
  int stars = 0;
  // Set for a guided run only; main reads it from that run without a test.
  std::optional<corva::GuideStats> guiding;
  // Kept so that main can draw the previews after the simulated camera is gone.
  ChargeImage charge;
};

// Takes its own copy because nth_element reorders it. For an even count it gives the upper of the
// two middle values: 3 for 1, 2, 3, 4. An empty list gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The bright, unsaturated, isolated stars' width and elongation.
void MeasureStars(const ChargeImage& c, double fullWell, Figures& f) {
  constexpr int kBox = 10;
  std::vector<double> widths;
  std::vector<double> elongations;
  // The margin of 20 pixels keeps the 41 x 41 neighbourhood searched below inside the image.
  for (int y = 2 * kBox; y < c.height - 2 * kBox; ++y) {
    for (int x = 2 * kBox; x < c.width - 2 * kBox; ++x) {
      const float v = c.At(x, y);
      if (v > 0.7 * fullWell) continue;  // saturated, or nearly
      bool peak = true;
      for (int dy = -2 * kBox; dy <= 2 * kBox && peak; ++dy) {
        for (int dx = -2 * kBox; dx <= 2 * kBox && peak; ++dx) {
          // An equal neighbour also disqualifies the pixel, so a flat top of two equal pixels
          // yields no star rather than two. Looking 20 pixels out also keeps the boxes of 10
          // around two accepted stars from sharing a centre.
          if ((dx != 0 || dy != 0) && c.At(x + dx, y + dy) >= v) peak = false;
        }
      }
      if (!peak) continue;
      std::vector<double> edge;
      // The rim of the 21 x 21 box, 84 samples with each corner taken twice. Their median is the
      // local background, little moved by a faint star that touches the rim.
      for (int d = -kBox; d <= kBox; ++d) {
        edge.push_back(c.At(x + d, y - kBox));
        edge.push_back(c.At(x + d, y + kBox));
        edge.push_back(c.At(x - kBox, y + d));
        edge.push_back(c.At(x + kBox, y + d));
      }
      const double background = Median(edge);
      const double height = v - background;
      if (height < 2000) continue;  // too faint to measure well
      double sum = 0, sx = 0, sy = 0;
      int above = 0;
      for (int py = y - kBox; py <= y + kBox; ++py) {
        for (int px = x - kBox; px <= x + kBox; ++px) {
          const double w = c.At(px, py) - background;
          // Counts pixels at or above half the peak; the peak itself always counts, so the area is
          // at least 1.
          if (w >= height / 2) ++above;
          // Leaves out the faint outskirts, where noise far from the centre would weigh heavily in
          // the second moments. The peak passes the cut, so `sum` is above zero for the divisions
          // below.
          if (w <= 0.02 * height) continue;
          sum += w;
          sx += w * px;
          sy += w * py;
        }
      }
      const double mx = sx / sum;
      const double my = sy / sum;
      double xx = 0, yy = 0, xy = 0;
      // A second pass, since the moments need the centroid first. The cut must be the same as
      // above, or `sum` would not be the weight of the pixels added here.
      for (int py = y - kBox; py <= y + kBox; ++py) {
        for (int px = x - kBox; px <= x + kBox; ++px) {
          const double w = c.At(px, py) - background;
          if (w <= 0.02 * height) continue;
          xx += w * (px - mx) * (px - mx);
          yy += w * (py - my) * (py - my);
          xy += w * (px - mx) * (py - my);
        }
      }
      // Half the trace of the matrix of second moments; `mean` plus and minus `spread` are its two
      // eigenvalues, the variances along the long and short axes whatever way the star is turned.
      const double mean = (xx + yy) / 2 / sum;
      const double spread = std::sqrt((xx - yy) * (xx - yy) / 4 + xy * xy) / sum;
      // The diameter of a circle with that area: 12 pixels give 2 * sqrt(12 / pi), about 3.91.
      widths.push_back(2 * std::sqrt(above / 3.14159265358979));
      // The root turns a ratio of variances into one of widths: with variances 4 and 1, mean is
      // 2.5, spread 1.5 and the elongation 2.
      elongations.push_back(std::sqrt((mean + spread) / (mean - spread)));
    }
  }
  f.fwhm = Median(widths);
  f.elongation = Median(elongations);
  f.stars = static_cast<int>(widths.size());
}

// Opens a fresh simulated camera for each run, so no state passes from one mount to the next. No
// mount means a perfect one; nullopt means that a step failed.
std::optional<Figures> Expose(std::optional<MountOptions> mount, bool guided) {
  corva::sim::BenchCameraOptions options =
      corva::sim::BenchCameraOptions::Of(corva::sim::kKindCorvaB);
  options.mount = mount;
  auto sim = corva::sim::OpenBenchCamera(options);
  if (!sim) return std::nullopt;
  corva::Camera& camera = (*sim)->camera();
  // Declared after the simulator, so it is destroyed first, while the camera it works on still
  // exists.
  std::optional<corva::Guider> guider;
  if (guided) {
    guider.emplace(camera);
    // The steps depend on one another and run in this order. The first two are true on success,
    // the last two on failure, hence the mixed tests.
    if (!guider->SelectStar() || !guider->Calibrate() || guider->Start() ||
        guider->WaitSettled()) {
      std::fprintf(stderr, "guiding did not start\n");
      return std::nullopt;
    }
    // Drops what was gathered while guiding settled, so the rms describes the exposure.
    guider->ResetStats();
  }
  // Each call is true on failure, and the chain stops at the first one.
  if (camera.StartExposure(corva::Ccd::kImaging, corva::ExposureRequest::Of(300s)) ||
      camera.WaitForExposure(corva::Ccd::kImaging) || camera.EndExposure(corva::Ccd::kImaging)) {
    std::fprintf(stderr, "the exposure failed\n");
    return std::nullopt;
  }
  Figures f;
  if (guider) {
    // Read before Stop, while the guider is still running.
    f.guiding = guider->Stats();
    guider->Stop();
  }
  f.charge = (*sim)->head().LastExposure(0);
  // Measures the charge itself, before any readout, so the full well is in the same units as the
  // pixels.
  MeasureStars(f.charge, (*sim)->head().Sensor(0).fullWell, f);
  return f;
}

// A corner of the charge, side by `side` pixels, each drawn as 2 x 2, on a
// square-root stretch from the median to the 99.9th percentile.
bool WritePreview(const std::string& path, const ChargeImage& c, int x0, int y0, int half) {
  std::vector<double> values;
  for (int y = y0; y < y0 + half; ++y) {
    for (int x = x0; x < x0 + half; ++x) values.push_back(c.At(x, y));
  }
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // For the 22500 values of a 150 x 150 corner these are entries 11250 and 22477; the few
  // brightest pixels are left to clip to white.
  const double low = sorted[sorted.size() / 2];
  const double high = sorted[sorted.size() * 999 / 1000];
  const int side = 2 * half;
  std::vector<std::uint8_t> gray(static_cast<std::size_t>(side * side));
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Halving both coordinates repeats each value over 2 x 2 pixels: columns 0 and 1 both read
      // value 0.
      const double v = values[static_cast<std::size_t>((y / 2) * half + x / 2)];
      const double t = std::clamp((v - low) / (high - low), 0.0, 1.0);
      // The root lifts faint detail: a quarter of the range, t = 0.25, becomes 127 instead of 63.
      gray[static_cast<std::size_t>(y * side + x)] = static_cast<std::uint8_t>(255 * std::sqrt(t));
    }
  }
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, so errors in the calls below end in this
  // clean-up. It must be set before them.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    return false;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) png_write_row(png, &gray[static_cast<std::size_t>(y * side)]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes what is still buffered, so a full disk can show up only here and counts as a
  // failed preview.
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> previews;
  for (int i = 1; i < argc; ++i) {
    // Needs a directory after it; as the last argument it is passed over and no previews are
    // written.
    if (std::strcmp(argv[i], "--previews") == 0 && i + 1 < argc) previews = argv[++i];
  }
  const MountOptions mount{};
  // The three runs differ in mount and guiding alone, so (b) against (a) shows what the mount
  // costs and (c) what guiding wins back.
  const auto perfect = Expose(std::nullopt, false);
  const auto unguided = Expose(mount, false);
  const auto guided = Expose(mount, true);
  if (!perfect || !unguided || !guided) return 1;

  std::printf("300 s on the simulated Corva-B's imaging CCD (median of the bright, unsaturated, "
              "isolated stars)\n\n");
  std::printf("| mount | FWHM (px) | elongation | stars |\n|---|---|---|---|\n");
  std::printf("| (a) perfect | %.2f | %.3f | %d |\n", perfect->fwhm, perfect->elongation,
              perfect->stars);
  std::printf("| (b) default, unguided | %.2f | %.3f | %d |\n", unguided->fwhm,
              unguided->elongation, unguided->stars);
  std::printf("| (c) default, self-guided | %.2f | %.3f | %d |\n\n", guided->fwhm,
              guided->elongation, guided->stars);
  // The seeing's jitter on the tracking CCD (13.75 x 16 um pixels), per frame.
  const double microns = mount.seeingArcsec * mount.focalLengthMm * 1000 / kArcsecPerRadian;
  const double jx = microns / 13.75;
  const double jy = microns / 16.0;
  const corva::GuideStats& g = *guided->guiding;
  std::printf("| guide rms (tracking CCD px) | RA | Dec | total |\n|---|---|---|---|\n");
  std::printf("| (c) self-guided, %d steps | %.3f | %.3f | %.3f |\n", g.steps, g.raRms, g.decRms,
              g.totalRms);
  std::printf("| seeing jitter | | | %.3f |\n\n", std::hypot(jx, jy));
  std::printf("(c) FWHM %.1f %% of (a); elongation %.3f; guide rms %.2f times the jitter\n",
              100 * guided->fwhm / perfect->fwhm, guided->elongation,
              g.totalRms / std::hypot(jx, jy));
  if (previews) {
    // One corner for both files, so the same stars can be compared. With 150 pixels a side it
    // spans x 560 to 709 and y 360 to 509, drawn as 300 x 300.
    const int x0 = 560;
    const int y0 = 360;
    if (!WritePreview(*previews + "/unguided.png", unguided->charge, x0, y0, 150) ||
        !WritePreview(*previews + "/guided.png", guided->charge, x0, y0, 150)) {
      std::fprintf(stderr, "cannot write the previews\n");
      return 1;
    }
  }
  return 0;
}
