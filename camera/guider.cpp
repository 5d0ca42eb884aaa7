/*
 * Finds a guide star on the tracking CCD, learns how relay pulses move it, and then holds it at a
 * lock position with correcting pulses. Measure exposes and reads a frame, Frame::Star turns a
 * patch of it into a centroid, and Locate, SelectStar, calibration and the guide loop build on
 * these. A calibration has to be in place before Start; a star is picked there if none is chosen
 * yet. Step runs on the loop's thread, while WaitSettled, Dither and Stats meet it through the
 * state under mutex_. Dither only shifts the lock position, and the following steps drive the star
 * there.
 */
#include "corva/guider.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>

namespace corva {
namespace {

// A raw reading at or above this is a saturated pixel: the converter's top,
// or charge clipped at the full well above the bias.
constexpr double kSaturated = 60000;
// How many consecutive lost frames make WaitSettled give up.
constexpr int kLostFramesToGiveUp = 5;

double Degrees(double radians) { return radians * 180 / std::numbers::pi; }

// The median of `values` (which it reorders).
double Median(std::vector<double>& values) {
  // Without this an empty list would make the line after the search dereference end(). With an
  // even count the upper of the two middle values is taken: of four values, the third smallest.
  if (values.empty()) return 0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// A uniform number in [-1, 1), the n-th of the stream `seed`.
double Uniform(std::uint64_t seed, std::uint64_t n) {
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + n * 0xBF58476D1CE4E5B9ull + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The shift leaves 53 bits, as many as a double holds exactly; scaled by 2^-52 they cover [0,
  // 2), and the subtraction moves that to [-1, 1).
  return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
}

const char* DirectionName(GuideDirection d) {
  switch (d) {
    case GuideDirection::kNorth:
      return "N";
    case GuideDirection::kSouth:
      return "S";
    case GuideDirection::kEast:
      return "E";
    case GuideDirection::kWest:
      return "W";
  }
  return "?";
}

}  // namespace

// ---- Calibration -----------------------------------------------------------------

double GuideCalibration::WestRate() const { return std::hypot(west[0], west[1]); }
double GuideCalibration::NorthRate() const { return std::hypot(north[0], north[1]); }

std::string GuideCalibration::Text() const {
  char text[160];
  std::snprintf(text, sizeof text, "corva-guide-calibration 1\nwest %.6f %.6f\nnorth %.6f %.6f\n",
                west[0], west[1], north[0], north[1]);
  return text;
}

// Reads back what Text writes. The axes may come in either order, and a repeated one takes its
// last value, but an unknown word, a missing axis, a value that is not finite or an axis without
// motion refuses the whole text. The angles are not in the text; they are worked out here from the
// two vectors.
std::optional<GuideCalibration> GuideCalibration::Parse(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string word;
  int version = 0;
  if (!(in >> word >> version) || word != "corva-guide-calibration" || version != 1) {
    return std::nullopt;
  }
  GuideCalibration c;
  bool west = false;
  bool north = false;
  while (in >> word) {
    std::array<double, 2>* axis = word == "west" ? &c.west : word == "north" ? &c.north : nullptr;
    if (axis == nullptr || !(in >> (*axis)[0] >> (*axis)[1])) return std::nullopt;
    if (!std::isfinite((*axis)[0]) || !std::isfinite((*axis)[1])) return std::nullopt;
    (word == "west" ? west : north) = true;
  }
  if (!west || !north || c.WestRate() == 0 || c.NorthRate() == 0) return std::nullopt;
  c.westAngleDegrees = Degrees(std::atan2(c.west[1], c.west[0]));
  c.northAngleDegrees = Degrees(std::atan2(c.north[1], c.north[0]));
  double between = std::fabs(c.northAngleDegrees - c.westAngleDegrees);
  // Angles from atan2 jump at 180 degrees, so the plain difference can go the long way round: west
  // at 170 and north at -100 differ by 270, which is really 90 and an orthogonality error of 0.
  if (between > 180) between = 360 - between;
  c.orthogonalityErrorDegrees = std::fabs(90 - between);
  return c;
}

// ---- The guide log --------------------------------------------------------------------

std::string GuideLogHeader() {
  return "time,x,y,dx,dy,ra_error,dec_error,ra_direction,ra_pulse_ms,dec_direction,dec_pulse_ms,"
         "flux,snr,lost";
}

// Pulses are held in seconds and logged in milliseconds. The direction columns are filled even
// when the pulse beside them is 0, so a direction alone does not mean that the mount was moved.
std::string GuideLogLine(const GuideStep& s) {
  char line[256];
  std::snprintf(line, sizeof line,
                "%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%s,%.0f,%s,%.0f,%.0f,%.1f,%d", s.time.count(),
                s.x, s.y, s.dx, s.dy, s.raError, s.decError, DirectionName(s.raDirection),
                s.raPulse.count() * 1000, DirectionName(s.decDirection), s.decPulse.count() * 1000,
                s.flux, s.snr, s.lost ? 1 : 0);
  return line;
}

// ---- Frames and stars ----------------------------------------------------------------

struct Guider::Frame {
  double ended = 0;  // when its exposure ended, on the camera's clock
  Image image;
  double background = 0;
  double sigma = 0;  // of the background's noise

  // Takes full-frame coordinates and subtracts the window's origin, so callers use the same
  // numbers for a subframe and a full frame. It does no range check of its own: Star asks Inside
  // first, and SelectStar keeps two pixels from the border.
  double At(int x, int y) const { return image.at(x - image.x, y - image.y); }
  bool Inside(int x, int y) const {
    return x >= image.x && y >= image.y && x < image.x + image.width && y < image.y + image.height;
  }

  // The star at the brightest pixel within `box` of (x, y): its centroid
  // over the background, in full-frame pixels.
  std::optional<GuideStar> Star(double x, double y, int box, double gain) const {
    const int cx = static_cast<int>(std::lround(x));
    const int cy = static_cast<int>(std::lround(y));
    int bx = -1;
    int by = -1;
    double best = -1;
    for (int py = cy - box; py <= cy + box; ++py) {
      for (int px = cx - box; px <= cx + box; ++px) {
        // The comparison is strict, so of equally bright pixels the first in row order stays the
        // centre.
        if (Inside(px, py) && At(px, py) > best) {
          best = At(px, py);
          bx = px;
          by = py;
        }
      }
    }
    // No pixel of the box lies in the image, as when the position is far off the frame.
    if (bx < 0) return std::nullopt;
    // Only what stands clear of the noise counts, so that the noise of a
    // large box pulls the centre nowhere.
    const double floor = background + 2 * sigma;
    double sum = 0;
    double sx = 0;
    double sy = 0;
    int pixels = 0;
    // This second box is centred on the brightest pixel, not on the position asked for, so a star
    // that has moved by several pixels is still measured whole. Pixels outside the image are left
    // out of both the sums and the noise count.
    for (int py = by - box; py <= by + box; ++py) {
      for (int px = bx - box; px <= bx + box; ++px) {
        if (!Inside(px, py)) continue;
        ++pixels;
        const double v = At(px, py) - floor;
        if (v <= 0) continue;
        sum += v;
        sx += v * px;
        sy += v * py;
      }
    }
    if (sum <= 0) return std::nullopt;
    GuideStar s;
    s.x = sx / sum;
    s.y = sy / sum;
    s.flux = sum;
    // The peak is counted from the background itself, the flux from the higher noise floor.
    s.peak = best - background;
    // Photon noise in counts squared is flux over gain, and each pixel adds the background's
    // variance. A flux of 10000 at gain 2 over 49 pixels of sigma 5 gives 5000 + 1225 = 6225, a
    // noise of 78.9 and an snr of about 127. The lower limit on the gain prevents a division by
    // zero.
    const double variance = sum / std::max(gain, 1e-3) + pixels * sigma * sigma;
    s.snr = variance > 0 ? sum / std::sqrt(variance) : 0;
    return s;
  }
};

Guider::Guider(Camera& camera, GuiderOptions options)
    : camera_(camera), options_(std::move(options)) {}

Guider::~Guider() { Stop(); }

// Takes one tracking frame and estimates its background and noise. With `full` the position is
// ignored; otherwise only a window around it is read out.
Result<Guider::Frame> Guider::Measure(double x, double y, bool full) {
  const CcdDescription* ccd = camera_.identity().Find(Ccd::kTracking);
  if (ccd == nullptr) return Errc::kNoSuchCcd;
  ReadoutRequest readout;
  readout.readCooling = false;
  if (!full) {
    const int side = 2 * options_.subframe + 1;
    Window w;
    // Limiting the window to the CCD also keeps the upper bounds of the clamps below from going
    // negative, which std::clamp does not allow.
    w.width = std::min(side, ccd->width);
    w.height = std::min(side, ccd->height);
    // At an edge the window is shifted, not cut. With a subframe of 16 and x = 5 the origin would
    // be -11; it becomes 0 and the window still has 33 columns, 0 to 32.
    w.x = std::clamp(static_cast<int>(std::lround(x)) - options_.subframe, 0, ccd->width - w.width);
    w.y =
        std::clamp(static_cast<int>(std::lround(y)) - options_.subframe, 0, ccd->height - w.height);
    readout.window = w;
  }
  const ExposureRequest exposure = ExposureRequest::Of(options_.exposure);
  if (std::error_code e = camera_.StartExposure(Ccd::kTracking, exposure)) return e;
  if (std::error_code e = camera_.WaitForExposure(Ccd::kTracking)) {
    (void)camera_.AbortExposure(Ccd::kTracking);
    return e;
  }
  // The end and the readout of the guide frame go in as one unit between
  // two lines of whatever else reads out, so that a full frame of the
  // imaging CCD delays a guide frame by one of its lines, not by one for
  // each of the guide frame's.
  Result<Image> image = Errc::kNoCause;
  double ended = 0;
  {
    DriverLock unit;
    ended = camera_.clock().Now().count();  // in the unit: no wait of its own
    if (std::error_code e = camera_.EndExposure(Ccd::kTracking)) return e;
    image = camera_.ReadOut(Ccd::kTracking, readout);
  }
  if (!image) return image.error();
  Frame f;
  f.ended = ended;
  f.image = std::move(*image);
  std::vector<double> values;
  // The statistics need only a sample: a frame of 100000 pixels is read at every fifth one.
  // Integer division keeps the step at 1 below 40000 pixels, so the sample stays under that size.
  const std::size_t step = std::max<std::size_t>(1, f.image.pixels.size() / 20000);
  for (std::size_t i = 0; i < f.image.pixels.size(); i += step) {
    values.push_back(f.image.pixels[i]);
  }
  // Medians rather than means, so that the few bright pixels of a star hardly shift the background
  // or its noise. Median reorders the list, which does no harm because the deviations need no
  // positions.
  f.background = Median(values);
  for (double& v : values) v = std::fabs(v - f.background);
  // The median absolute deviation, as the rms of Gaussian noise.
  f.sigma = std::max(1.4826 * Median(values), 0.5);
  return f;
}

// Scans a full frame for local peaks, measures each one, and takes the brightest that is
// unsaturated, clear of the edges and isolated. The result becomes both the star to follow and the
// lock position, so guiding begins with no offset.
Result<GuideStar> Guider::SelectStar() {
  Result<Frame> frame = Measure(0, 0, true);
  if (!frame) return frame.error();
  const Frame& f = *frame;
  const double gain = camera_.identity().Find(Ccd::kTracking)->gain;
  const int margin = std::max(options_.box, options_.subframe / 2) + 2;
  // The fixed 20 counts rule on quiet frames: with background 100 and sigma 1 a peak has to reach
  // 120, not 110.
  const double threshold = f.background + std::max(10 * f.sigma, 20.0);
  std::vector<GuideStar> candidates;
  std::vector<bool> saturated;
  // The border of two pixels lets the 5 by 5 neighbourhood below be read without a range check.
  for (int y = 2; y < f.image.height - 2; ++y) {
    for (int x = 2; x < f.image.width - 2; ++x) {
      const double v = f.At(x, y);
      if (v < threshold) continue;
      bool peak = true;
      for (int dy = -2; dy <= 2 && peak; ++dy) {
        for (int dx = -2; dx <= 2 && peak; ++dx) {
          const double n = f.At(x + dx, y + dy);
          // Of two equal neighbours the earlier in row order wins, so a top shared by two adjacent
          // pixels gives one candidate instead of two or none.
          if ((dx != 0 || dy != 0) && (n > v || (n == v && (dy < 0 || (dy == 0 && dx < 0))))) {
            peak = false;
          }
        }
      }
      if (!peak) continue;
      // A star spreads over its neighbours; a hot pixel or a cosmic ray
      // stands alone.
      int lit = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if ((dx != 0 || dy != 0) && f.At(x + dx, y + dy) > f.background + 3 * f.sigma) ++lit;
        }
      }
      if (lit < 4) continue;
      std::optional<GuideStar> star = f.Star(x, y, 3, gain);
      if (!star) continue;
      candidates.push_back(*star);
      // Saturated stars stay in the list although they cannot be chosen: they still have to rule
      // out fainter stars close to them. The two vectors share their indices, so both must grow
      // together.
      saturated.push_back(v >= kSaturated);
    }
  }
  std::optional<GuideStar> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const GuideStar& c = candidates[i];
    if (saturated[i]) continue;
    if (c.x < margin || c.y < margin || c.x > f.image.width - 1 - margin ||
        c.y > f.image.height - 1 - margin) {
      continue;
    }
    bool isolated = true;
    for (std::size_t j = 0; j < candidates.size() && isolated; ++j) {
      if (j == i) continue;
      const double d = std::hypot(candidates[j].x - c.x, candidates[j].y - c.y);
      // A neighbour this close could enter the measuring box and pull the centroid. With a box of
      // 5 and a flux of 10000, another star nearer than 10 pixels with a flux above 1000 rules the
      // candidate out.
      if (d < 2.0 * options_.box && candidates[j].flux > 0.1 * c.flux) isolated = false;
    }
    if (!isolated) continue;
    if (!best || c.flux > best->flux) best = c;
  }
  // Twice the snr at which Locate reports a loss, so that a star just chosen can fade somewhat
  // before guiding loses it.
  if (!best || best->snr < 2 * options_.lostSnr) return Errc::kNoGuideStar;
  // Its centroid over the box guiding will use.
  std::optional<GuideStar> star = f.Star(best->x, best->y, options_.box, gain);
  if (!star) return Errc::kNoGuideStar;
  // Taken only to store the result; held through the exposure, it would block everyone who asks
  // for the state.
  const std::lock_guard<std::mutex> hold(mutex_);
  star_ = *star;
  lock_ = {star->x, star->y};
  return *star;
}

// Measures the star near a known position in a fresh subframe. A frame without a good enough star
// gives kStarLost, while camera errors pass through unchanged; Step uses that difference to decide
// whether to go on.
Result<GuideStar> Guider::Locate(double x, double y, double* ended) {
  Result<Frame> frame = Measure(x, y, false);
  if (!frame) return frame.error();
  // Set as soon as there is a frame, even if the star turns out to be lost; untouched when the
  // frame itself failed.
  if (ended != nullptr) *ended = frame->ended;
  const double gain = camera_.identity().Find(Ccd::kTracking)->gain;
  std::optional<GuideStar> star = frame->Star(x, y, options_.box, gain);
  if (!star || star->snr < options_.lostSnr) return Errc::kStarLost;
  return *star;
}

// Pulses one way until the star has gone `distance` or the steps run out, and returns its velocity
// in pixels per second of pulse. `star` follows each frame and `seconds` adds up pulse time only,
// not the time of the exposures.
Result<std::array<double, 2>> Guider::Move(GuideDirection direction, double distance, int steps,
                                           GuideStar& star, double& seconds) {
  const double x0 = star.x;
  const double y0 = star.y;
  seconds = 0;
  for (int i = 0; i < steps; ++i) {
    if (std::error_code e = camera_.Guide(direction, options_.calibrationStep)) return e;
    seconds += options_.calibrationStep.count();
    Result<GuideStar> now = Locate(star.x, star.y);
    if (!now) return now.error();
    // The next subframe is centred here, so the star can travel much further than one subframe in
    // the course of the calibration.
    star = *now;
    if (std::hypot(star.x - x0, star.y - y0) >= distance) break;
  }
  const std::array<double, 2> moved{star.x - x0, star.y - y0};
  // Too short a path would be mostly centroid noise, and the rate derived from it would be
  // meaningless.
  if (std::hypot(moved[0], moved[1]) < options_.smallestMotion) {
    return Errc::kGuideMotionTooSmall;
  }
  // For example, 12 pixels covered in 8 steps of 0.5 s make 3 pixels per second.
  return std::array<double, 2>{moved[0] / seconds, moved[1] / seconds};
}

// Takes up the gears' play in `direction`: pulses until one moves the star.
std::error_code Guider::TakeUpPlay(GuideDirection direction, GuideStar& star) {
  for (int i = 0; i < options_.backlashSteps; ++i) {
    if (std::error_code e = camera_.Guide(direction, options_.calibrationStep)) return e;
    Result<GuideStar> now = Locate(star.x, star.y);
    if (!now) return now.error();
    // Measured from one frame to the next, not from the start, so slow drift does not add up to a
    // false sign of motion. Running out of steps is no error here; Move then judges whether the
    // axis responds.
    const double moved = std::hypot(now->x - star.x, now->y - star.y);
    star = *now;
    if (moved >= options_.backlashMotion) break;
  }
  return {};
}

// One axis, there and back: the motion out and the motion back, each
// measured, so that the mount's own drift over the time (which adds to one
// and takes from the other) drops out of their difference.
Result<std::array<double, 2>> Guider::CalibrateAxis(GuideDirection out, GuideDirection back,
                                                    bool play, GuideStar& star) {
  if (play) {
    if (std::error_code e = TakeUpPlay(out, star)) return e;
  }
  const double x0 = star.x;
  const double y0 = star.y;
  double seconds = 0;
  Result<std::array<double, 2>> there =
      Move(out, options_.calibrationDistance, options_.calibrationSteps, star, seconds);
  if (!there) return there.error();
  // Recovers the number of steps from the time: 4 s at 0.5 s each gives 8. Rounding absorbs the
  // small error of adding up fractions.
  const int steps = static_cast<int>(std::lround(seconds / options_.calibrationStep.count()));
  if (play) {
    if (std::error_code e = TakeUpPlay(back, star)) return e;
  }
  const double x1 = star.x;
  const double y1 = star.y;
  double returned = 0;
  // Back as many steps as went out, whatever distance they cover.
  Result<std::array<double, 2>> home = Move(back, 1e9, steps, star, returned);
  if (!home) return home.error();
  const double total = seconds + returned;
  // On an axis without play to take up, 11 pixels out in 5 s and 9 back in 5 s give (11 + 9) / 10
  // = 2 pixels per second; the drift of 1 pixel each way has cancelled.
  return std::array<double, 2>{((x1 - x0) - (star.x - x1)) / total,
                               ((y1 - y0) - (star.y - y1)) / total};
}

Result<GuideCalibration> Guider::Calibrate() {
  // The guide loop exposes the same CCD and sends pulses of its own, which would spoil the
  // measured motion.
  if (running_) return Errc::kValueOutOfRange;
  if (camera_.identity().Find(Ccd::kTracking) == nullptr) return Errc::kNoSuchCcd;
  if (!star_) {
    Result<GuideStar> s = SelectStar();
    if (!s) return s.error();
  }
  // A working copy. The members are written only at the end, so a calibration that fails leaves
  // the previous one and the previous star in place.
  GuideStar star = *star_;
  GuideCalibration c;
  Result<std::array<double, 2>> west =
      CalibrateAxis(GuideDirection::kWest, GuideDirection::kEast, false, star);
  if (!west) return west.error();
  c.west = *west;
  // Only this axis has its play taken up, because a reversal in declination has to cross the slack
  // of the gears first.
  Result<std::array<double, 2>> north =
      CalibrateAxis(GuideDirection::kNorth, GuideDirection::kSouth, true, star);
  if (!north) return north.error();
  c.north = *north;

  // Going through the text fills in the angles and applies the same checks as a loaded
  // calibration. It also rounds the rates to six decimals, so what is used now equals what a saved
  // copy would give.
  std::optional<GuideCalibration> full = GuideCalibration::Parse(c.Text());
  if (!full) return Errc::kGuideMotionTooSmall;
  if (full->orthogonalityErrorDegrees > options_.largestOrthogonalityError) {
    return Errc::kGuideAxesNotOrthogonal;
  }
  const std::lock_guard<std::mutex> hold(mutex_);
  calibration_ = full;
  star_ = star;
  return *full;
}

// Step copies the calibration when it begins, so one set while guiding takes effect with the next
// step.
void Guider::UseCalibration(const GuideCalibration& calibration) {
  const std::lock_guard<std::mutex> hold(mutex_);
  calibration_ = calibration;
}

std::optional<GuideCalibration> Guider::calibration() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return calibration_;
}

// ---- The guide loop -----------------------------------------------------------------

std::error_code Guider::Start(std::function<void(const GuideStep&)> onStep) {
  if (running_) return {};
  if (camera_.identity().Find(Ccd::kTracking) == nullptr) return Errc::kNoSuchCcd;
  if (!calibration()) return Errc::kNotCalibrated;
  if (!star_) {
    Result<GuideStar> s = SelectStar();
    if (!s) return s.error();
  }
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    // What an earlier run left behind must not steer this one: an old integral would push the
    // mount from the first frame, and an old last step could pass for a settled star.
    last_.reset();
    failure_ = {};
    raPrevious_ = 0;
    raIntegral_ = 0;
    decSwitchCount_ = 0;
    decLastSign_ = 0;
  }
  ResetStats();
  start_ = camera_.clock().Now().count();
  stop_ = false;
  // Set before the thread exists, so that a WaitSettled called right after Start does not take the
  // loop for stopped.
  running_ = true;
  thread_ = std::thread([this, onStep = std::move(onStep)] { Loop(onStep); });
  return {};
}

// Waits for the step in progress, exposure included, before it returns. It joins the thread that
// runs onStep, so that callback must not call it. Without a running thread it only resets the
// flags.
void Guider::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  running_ = false;
  stepped_.notify_all();
}

void Guider::Loop(std::function<void(const GuideStep&)> onStep) {
  while (!stop_) {
    GuideStep step = Step();
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      // Stored before the notification and before the callback, so both a woken waiter and onStep
      // find this step in LastStep. The step that failed is published too, before the loop ends.
      last_ = step;
    }
    stepped_.notify_all();
    if (onStep) onStep(step);
    if (failure_) break;
  }
  running_ = false;
  stepped_.notify_all();
}

GuideStep Guider::Step() {
  GuideStep step;
  GuideCalibration c;
  std::array<double, 2> lock{};
  GuideStar star;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    // Start makes sure that both the calibration and the star exist before the loop's thread runs.
    c = *calibration_;
    lock = lock_;
    star = *star_;
  }
  // The frame follows the star, so that a dither's new lock position does
  // not lose it.
  double ended = 0;
  Result<GuideStar> now = Locate(star.x, star.y, &ended);
  // The frame's own time: asking the clock again would wait for a line of
  // whatever else reads out.
  step.time = Seconds((ended > 0 ? ended : camera_.clock().Now().count()) - start_);
  // A lost frame sends no pulse and leaves star_, the integral and the hysteresis as they were, so
  // the next frame looks in the same place. Only an error other than kStarLost ends the loop.
  if (!now) {
    step.lost = true;
    step.x = star.x;
    step.y = star.y;
    const std::lock_guard<std::mutex> hold(mutex_);
    if (now.error() != Errc::kStarLost) failure_ = now.error();
    ++lost_;
    return step;
  }
  step.x = now->x;
  step.y = now->y;
  step.flux = now->flux;
  step.snr = now->snr;
  step.dx = now->x - lock[0];
  step.dy = now->y - lock[1];
  // The offset in seconds of west and of north pulse.
  const double det = c.west[0] * c.north[1] - c.north[0] * c.west[1];
  const double west = (step.dx * c.north[1] - step.dy * c.north[0]) / det;
  const double north = (c.west[0] * step.dy - c.west[1] * step.dx) / det;
  step.raError = west * c.WestRate();
  step.decError = north * c.NorthRate();

  // The correction is the opposite of the offset; a negative value therefore means a pulse east.
  double ra = -west;
  // Blends in the previous filtered value: with a hysteresis of 0.2, a new value of 1.0 after 0.5
  // gives 0.8 + 0.1 = 0.9.
  ra = (1 - options_.raHysteresis) * ra + options_.raHysteresis * raPrevious_;
  raPrevious_ = ra;
  // The integral follows what the error keeps doing from frame to frame
  // (the drift, the slow swing of the periodic error), which a correction
  // in proportion to the error alone always trails.
  raIntegral_ = std::clamp(raIntegral_ + ra, -options_.longestPulse.count() / options_.raIntegral,
                           options_.longestPulse.count() / options_.raIntegral);
  ra = ra * options_.raAggressiveness + raIntegral_ * options_.raIntegral;
  // Small errors are left alone, since a pulse would chase the seeing. The integral above has
  // already taken them in, so a steady small drift still counts later.
  if (std::fabs(step.raError) < options_.minimumMove) ra = 0;
  double dec = -north * options_.decAggressiveness;
  if (std::fabs(step.decError) < options_.minimumMove) dec = 0;
  if (options_.decResistSwitch && dec != 0) {
    const int sign = dec > 0 ? 1 : -1;
    if (decLastSign_ != 0 && sign != decLastSign_) {
      // The first two corrections against the last direction are held back and the third goes out,
      // so noise does not drive the gears through their play. One correction in the old direction
      // starts the count again; a frame below minimumMove leaves it unchanged.
      if (++decSwitchCount_ < 3) {
        dec = 0;
      } else {
        decLastSign_ = sign;
        decSwitchCount_ = 0;
      }
    } else {
      decLastSign_ = sign;
      decSwitchCount_ = 0;
    }
  }
  const double longest = options_.longestPulse.count();
  ra = std::clamp(ra, -longest, longest);
  dec = std::clamp(dec, -longest, longest);
  step.raDirection = ra >= 0 ? GuideDirection::kWest : GuideDirection::kEast;
  step.decDirection = dec >= 0 ? GuideDirection::kNorth : GuideDirection::kSouth;
  // The camera's relays take hundredths: what goes out is what is logged.
  step.raPulse = Seconds(std::round(std::fabs(ra) * 100) / 100);
  step.decPulse = Seconds(std::round(std::fabs(dec) * 100) / 100);
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    star_ = *now;
    ++steps_;
    raSquares_ += step.raError * step.raError;
    decSquares_ += step.decError * step.decError;
    peak_ = std::max(peak_, std::hypot(step.dx, step.dy));
    snrSum_ += step.snr;
  }
  if (step.raPulse > Seconds(0) || step.decPulse > Seconds(0)) {
    GuidePulse pulse;
    pulse[step.raDirection] = step.raPulse;
    pulse[step.decDirection] = step.decPulse;
    // The relays run on the camera while the next frame exposes: the
    // correction lags the error by one frame, not by a frame and a pulse.
    if (std::error_code e = camera_.StartGuide(pulse)) {
      const std::lock_guard<std::mutex> hold(mutex_);
      failure_ = e;
    }
  }
  return step;
}

std::error_code Guider::WaitSettled(Seconds timeout) {
  const double start = camera_.clock().Now().count();
  std::optional<double> within;  // since when the star keeps within
  int lostRun = 0;
  std::optional<double> seen;
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    // Checked before running_, because a failure also ends the loop and the caller should get the
    // cause.
    if (failure_) return failure_;
    if (!running_) return Errc::kNotCalibrated;
    // The wait below also wakes without a new step. Comparing times makes each step count once;
    // otherwise a single lost frame could be counted five times.
    if (last_ && (!seen || last_->time.count() != *seen)) {
      seen = last_->time.count();
      if (last_->lost) {
        within.reset();
        if (++lostRun >= kLostFramesToGiveUp) return Errc::kStarLost;
      } else {
        lostRun = 0;
        if (std::hypot(last_->dx, last_->dy) <= options_.settlePixels) {
          if (!within) within = last_->time.count();
          // Measured between frames, not on the clock: with a settleTime of 10 s, a star within
          // limits at 100 s is settled at the first frame from 110 s on, if none between was
          // outside or lost.
          if (last_->time.count() - *within >= options_.settleTime.count()) return {};
        } else {
          within.reset();
        }
      }
    }
    // Asking the clock can wait for a line being read out, and holding the mutex meanwhile would
    // stall the guide loop.
    hold.unlock();
    const double now = camera_.clock().Now().count();
    hold.lock();
    if (now - start > timeout.count()) return Errc::kNotSettled;
    // The limit of 50 ms covers a notification sent while the mutex was released, and lets the
    // timeout be checked when no step arrives.
    stepped_.wait_for(hold, std::chrono::milliseconds(50));
  }
}

std::error_code Guider::Dither(double pixels, Seconds timeout) {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    // Each dither uses two numbers of the stream, 0 and 1, then 2 and 3, so the same seed repeats
    // the same pattern. Offsets add to the current lock position, by at most `pixels` on each
    // axis.
    const std::uint64_t n = ditherDraws_++;
    lock_[0] += pixels * Uniform(options_.ditherSeed, 2 * n);
    lock_[1] += pixels * Uniform(options_.ditherSeed, 2 * n + 1);
  }
  // The lock has to be released by now, since WaitSettled takes the same mutex.
  return WaitSettled(timeout);
}

GuideStats Guider::Stats() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  GuideStats s;
  s.steps = steps_;
  s.lost = lost_;
  // Lost frames are not in steps_, so the averages cover measured frames only and stay at their
  // defaults when there are none.
  if (steps_ > 0) {
    s.raRms = std::sqrt(raSquares_ / steps_);
    s.decRms = std::sqrt(decSquares_ / steps_);
    s.totalRms = std::hypot(s.raRms, s.decRms);
    s.snr = snrSum_ / steps_;
  }
  s.peak = peak_;
  if (options_.arcsecPerPixel && calibration_) {
    // Along each axis, the pixel scale the axis runs across.
    const auto scale = [&](const std::array<double, 2>& v) {
      const double r = std::hypot(v[0], v[1]);
      if (r == 0) return 0.0;
      // Weights each pixel scale by the axis's direction: scales of 2 and 3 along a direction of
      // (0.6, 0.8) give hypot(1.2, 2.4), about 2.68 arcsec per pixel.
      return std::hypot((*options_.arcsecPerPixel)[0] * v[0] / r,
                        (*options_.arcsecPerPixel)[1] * v[1] / r);
    };
    s.raRmsArcsec = s.raRms * scale(calibration_->west);
    s.decRmsArcsec = s.decRms * scale(calibration_->north);
    s.totalRmsArcsec = std::hypot(*s.raRmsArcsec, *s.decRmsArcsec);
  }
  return s;
}

// Clears only the sums behind Stats, not the control state, so it can be called while guiding to
// begin a new period.
void Guider::ResetStats() {
  const std::lock_guard<std::mutex> hold(mutex_);
  steps_ = 0;
  lost_ = 0;
  raSquares_ = 0;
  decSquares_ = 0;
  peak_ = 0;
  snrSum_ = 0;
}

// Empty from Start until the first step is done; after Stop the last one remains.
std::optional<GuideStep> Guider::LastStep() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return last_;
}

}  // namespace corva
