// corva/guider.h - self-guiding with a dual-CCD camera's tracking CCD: the
// guider watches a star on the tracking CCD and steers the mount through the
// camera's relays, on a thread of its own, while the caller exposes the
// imaging CCD.
//
//   corva::Guider guider(camera);
//   corva::Result<corva::GuideStar> star = guider.SelectStar();
//   corva::Result<corva::GuideCalibration> calibration = guider.Calibrate();
//   guider.Start();
//   guider.WaitSettled();
//   camera.Capture(corva::Ccd::kImaging, corva::ExposureRequest::Of(300s), {});
//   guider.Stop();
//   corva::GuideStats stats = guider.Stats();
//
// Positions are pixels of the tracking CCD's full frame (readout mode 0),
// x along its lines and y down its columns. The camera's relay map says
// which relay is which direction; the calibration finds how far and which
// way a second of each moves the star.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "corva/camera.h"

namespace corva {

struct GuideStar {
  double x = 0;
  double y = 0;
  double flux = 0;  // ADU above the background, in its box
  double peak = 0;  // the brightest pixel's ADU above the background
  double snr = 0;
};

// How a second of pulse moves the star: the west and north pulses (east and
// south move it the other way).
struct GuideCalibration {
  std::array<double, 2> west{};   // pixels per second, x and y
  std::array<double, 2> north{};  // pixels per second, x and y
  double westAngleDegrees = 0;    // of the west motion against the lines
  double northAngleDegrees = 0;
  // How far the angle between the two axes is from 90 degrees.
  double orthogonalityErrorDegrees = 0;

  double WestRate() const;  // pixels per second
  double NorthRate() const;
  // Storable text, one value per line ("west 2.49 0.78"), and back; nullopt
  // for text that is no calibration.
  std::string Text() const;
  static std::optional<GuideCalibration> Parse(std::string_view text);
};

struct GuiderOptions {
  Seconds exposure{1.0};  // of each guide frame
  int box = 12;           // half the side of the square a star's centroid is taken in
  int subframe = 24;      // half the side of the guide frames' window
  // Calibration: pulses of `calibrationStep` until the star has moved
  // `calibrationDistance`, at most `calibrationSteps` of them per axis;
  // less than `smallestMotion` is refused.
  Seconds calibrationStep{1.0};
  double calibrationDistance = 12;
  int calibrationSteps = 30;
  double smallestMotion = 3;
  double largestOrthogonalityError = 15;  // degrees
  // Before the north steps, north pulses until the star moves by this much
  // in one step: the gears' play is taken up.
  double backlashMotion = 0.5;
  int backlashSteps = 15;
  // The guide loop. RA: the correction is `raAggressiveness` of the error,
  // smoothed with `raHysteresis` of the last one, and `raIntegral` of the
  // error's running sum, which takes out a steady drift. Dec: `decAggressiveness`
  // of the error, and no change of direction until the error has stood on
  // the other side for three frames. No pulse for an error below
  // `minimumMove` pixels; none longer than `longestPulse`.
  double raAggressiveness = 0.4;
  double raHysteresis = 0.1;
  double raIntegral = 0.1;  // of the running sum of the RA error
  double decAggressiveness = 0.4;
  bool decResistSwitch = true;
  double minimumMove = 0.05;
  Seconds longestPulse{2.5};
  // A star with a lower signal-to-noise ratio is lost.
  double lostSnr = 5;
  // Settled: within `settlePixels` of the lock position for `settleTime`.
  double settlePixels = 1.5;
  Seconds settleTime{10.0};
  // Arcseconds per pixel of the tracking CCD (x, y) for the figures in
  // arcseconds; unset when the focal length is not known.
  std::optional<std::array<double, 2>> arcsecPerPixel;
  std::uint32_t ditherSeed = 1;
};

// One step of the guide loop, as the guide log has it.
struct GuideStep {
  Seconds time{0};  // on the camera's clock, since guiding started
  double x = 0;     // the star's centroid
  double y = 0;
  double dx = 0;  // its offset from the lock position
  double dy = 0;
  double raError = 0;  // the offset along the axes, in pixels
  double decError = 0;
  GuideDirection raDirection = GuideDirection::kWest;
  Seconds raPulse{0};
  GuideDirection decDirection = GuideDirection::kNorth;
  Seconds decPulse{0};
  double flux = 0;
  double snr = 0;
  bool lost = false;  // no star this step: no pulse
};

struct GuideStats {
  int steps = 0;  // since the last ResetStats, lost ones not counted
  int lost = 0;
  double raRms = 0;  // pixels
  double decRms = 0;
  double totalRms = 0;
  double peak = 0;  // the largest offset from the lock position, pixels
  double snr = 0;   // mean
  // The same in arcseconds, with GuiderOptions::arcsecPerPixel.
  std::optional<double> raRmsArcsec;
  std::optional<double> decRmsArcsec;
  std::optional<double> totalRmsArcsec;
};

// "time,x,y,dx,dy,ra_error,dec_error,ra_direction,ra_pulse_ms,dec_direction,
// dec_pulse_ms,flux,snr,lost", and one such line for a step.
std::string GuideLogHeader();
std::string GuideLogLine(const GuideStep& step);

class Guider {
 public:
  // The camera must outlive the guider. A camera without a tracking CCD is
  // refused at the first call with Errc::kNoSuchCcd.
  explicit Guider(Camera& camera, GuiderOptions options = {});
  ~Guider();  // stops guiding
  Guider(const Guider&) = delete;
  Guider& operator=(const Guider&) = delete;

  // Takes a full tracking frame and picks the guide star: bright,
  // unsaturated, isolated, away from the edges. It becomes the lock
  // position.
  Result<GuideStar> SelectStar();
  // Calibrates on the selected star: west, then north after the Dec play
  // is taken up; the star is brought back after each axis.
  Result<GuideCalibration> Calibrate();
  // A calibration of an earlier session (or Calibrate's).
  void UseCalibration(const GuideCalibration& calibration);
  std::optional<GuideCalibration> calibration() const;

  // Starts the guide loop on the guider's thread; `onStep` (if set) sees
  // every step, on that thread.
  std::error_code Start(std::function<void(const GuideStep&)> onStep = {});
  // Stops the loop after its step; the relays are left open.
  void Stop();
  bool guiding() const { return running_.load(); }
  // Waits until the star has kept within settlePixels for settleTime, on
  // the camera's clock; Errc::kNotSettled after `timeout` of it,
  // Errc::kStarLost when the star is gone, Errc::kNotCalibrated when not
  // guiding.
  std::error_code WaitSettled(Seconds timeout = Seconds(120));
  // Moves the lock position by a random offset of up to `pixels` on each
  // axis, then waits for the star to settle there.
  std::error_code Dither(double pixels, Seconds timeout = Seconds(120));

  GuideStats Stats() const;
  void ResetStats();
  // The last step, if any.
  std::optional<GuideStep> LastStep() const;

 private:
  struct Frame;
  Result<Frame> Measure(double x, double y, bool full);
  Result<GuideStar> Locate(double x, double y, double* ended = nullptr);
  Result<std::array<double, 2>> Move(GuideDirection direction, double distance, int steps,
                                     GuideStar& star, double& seconds);
  std::error_code TakeUpPlay(GuideDirection direction, GuideStar& star);
  Result<std::array<double, 2>> CalibrateAxis(GuideDirection out, GuideDirection back, bool play,
                                              GuideStar& star);
  void Loop(std::function<void(const GuideStep&)> onStep);
  GuideStep Step();

  Camera& camera_;
  GuiderOptions options_;
  std::optional<GuideStar> star_;
  std::array<double, 2> lock_{};
  std::optional<GuideCalibration> calibration_;

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable stepped_;
  std::optional<GuideStep> last_;
  std::error_code failure_;
  double start_ = 0;
  double raPrevious_ = 0;
  double raIntegral_ = 0;
  int decSwitchCount_ = 0;
  int decLastSign_ = 0;
  std::uint64_t ditherDraws_ = 0;
  // Statistics.
  int steps_ = 0;
  int lost_ = 0;
  double raSquares_ = 0;
  double decSquares_ = 0;
  double peak_ = 0;
  double snrSum_ = 0;
};

}  // namespace corva
