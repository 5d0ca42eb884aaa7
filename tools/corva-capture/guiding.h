// Self-guiding for corva-capture: the guider on the camera's tracking CCD,
// its calibration file, its guide log and its plot.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corva/camera.h"
#include "corva/guider.h"
#include "fits_header.h"
#include "options.h"

namespace corva::capture {

class SelfGuiding {
 public:
  SelfGuiding(const Options& options, Camera& camera, std::FILE* out);
  ~SelfGuiding();

  // Selects the guide star, reads or makes the calibration, starts guiding
  // and waits for the star to settle; the failure in words otherwise.
  std::string Begin();
  // Between the images of a sequence: dithers (with --dither) and settles.
  std::string BetweenImages();
  // From here the statistics are the next image's.
  void ImageStarts();
  // What the header of the image just taken says of its guiding.
  fits::GuidingFacts Facts() const;
  // Stops guiding, writes the plot and prints the guide rms.
  std::string End();

 private:
  const Options& o_;
  Camera& camera_;
  std::FILE* out_;
  std::unique_ptr<Guider> guider_;
  std::FILE* log_ = nullptr;
  std::mutex stepsMutex_;
  std::vector<GuideStep> steps_;  // for the plot; the guider's thread appends
};

// Draws RA and Dec guide errors over time as a PNG; empty on success.
std::string WriteGuidePlot(const std::string& path, const std::vector<GuideStep>& steps);

}  // namespace corva::capture
