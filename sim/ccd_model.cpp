/*
 * Turns a sky, or an image handed in, into charge in a CCD's array, which the inline clocking
 * steps then read out. Rate builds and caches the charge per second of the image pixels; Integrate
 * multiplies it by the time passed and adds it to rows_, clipped at the full well. When a mount
 * moves the synthetic sky under an open shutter, IntegrateMoving draws the stars along their path
 * instead. Compact has to run before charge is added, because the image area is addressed from
 * layout_.topLines, while the rows still to be transferred start at nextRow_.
 */
#include "ccd_model.h"

#include <map>
#include <mutex>
#include <numbers>

namespace corva::sim {

namespace {

// A small, portable generator: the same seed gives the same numbers on every
// platform and standard library.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// Nanoseconds in a second: times are whole nanoseconds, and rates are per second.
constexpr double kSecond = 1e9;

// Where pixel (x, y) of an image `width` pixels wide lies, row by row.
std::size_t PixelIndex(int x, int y, int width) {
  // Both factors are widened before the multiplication, so a large image does not overflow int.
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
         static_cast<std::size_t>(x);
}

}  // namespace

// The table gets 2^17 = 131072 samples, as many as noiseIndex_ can address under kNoiseTableMask.
// The lock covers the cache but not the generation: two threads that miss together both compute,
// and the later one's table stays cached.
void FillNoiseTable(std::vector<float>& table, std::uint64_t seed) {
  // Heads are made often (one per test, one per fuzz input), nearly always
  // with the same seed: the last table made is kept and copied. The cache is
  // a plain static: a thread-local object with a destructor would keep a
  // module that holds the bench from ever being unloaded.
  static std::mutex lock;
  static std::uint64_t lastSeed = 0;
  static std::vector<float> last;
  {
    const std::lock_guard<std::mutex> hold(lock);
    // The empty test tells a cache not yet filled from one made with seed 0, the value lastSeed
    // starts at.
    if (!last.empty() && lastSeed == seed) {
      table = last;
      return;
    }
  }
  table.resize(std::size_t{1} << kNoiseTableBits);
  SplitMix random(seed ^ 0x6A09E667F3BCC908ull);
  for (std::size_t i = 0; i < table.size(); i += 2) {
    // Box-Muller: two independent unit Gaussians from two uniforms.
    const double u1 = 1.0 - random.Uniform();  // (0, 1]
    const double u2 = random.Uniform();
    // u1 is never 0, so the logarithm is finite: the smallest u1, 2^-53, gives r of about 8.6, and
    // u1 = 1 gives 0.
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double a = 2.0 * std::numbers::pi * u2;
    table[i] = static_cast<float>(r * std::cos(a));
    table[i + 1] = static_cast<float>(r * std::sin(a));
  }
  const std::lock_guard<std::mutex> hold(lock);
  lastSeed = seed;
  last = table;
}

double ChargeImage::Sum(int x, int y, int w, int h) const {
  double sum = 0;
  for (int row = y; row < y + h; ++row) {
    for (int column = x; column < x + w; ++column) {
      sum += At(column, row);
    }
  }
  return sum;
}

// The noise table is held by reference, so it must outlive the model and hold kNoiseTableMask + 1
// samples. The register is twice a row long: head_ stays below total_, so a whole row added at
// head_ still fits.
CcdModel::CcdModel(const CcdLayout& layout, const SensorModel& sensor, const SkyOptions& sky,
                   bool reversed, const std::vector<float>& noise, std::uint32_t noiseStart)
    : layout_(layout),
      sky_(sky),
      reversed_(reversed),
      total_(static_cast<std::size_t>(layout.TotalPixels())),
      totalLines_(layout.TotalLines()),
      rows_(total_ * static_cast<std::size_t>(layout.TotalLines()), 0.0f),
      register_(2 * total_, 0.0f),
      noise_(noise),
      noiseIndex_(noiseStart & kNoiseTableMask) {
  SetSensor(sensor);
  // The snapshot's image is made when the first snapshot is taken.
  truth_.width = layout.width;
  truth_.height = layout.height;
}

void CcdModel::SetSensor(const SensorModel& sensor) {
  if (sensor.serialFullWell < sensor_.serialFullWell) {
    registerWithinCapacity_ = false;  // the next transfer clips the register
  }
  sensor_ = sensor;
  bias_ = static_cast<float>(sensor.bias);
  readNoise_ = static_cast<float>(sensor.readNoise);
  // The largest code follows from the bits: 12 give 4095, 16 give 65535.
  const int bits = std::clamp(sensor.adcBits, 1, 16);
  adcMax_ = static_cast<float>((1u << bits) - 1);
  // These bits sit above the code and Convert ORs them into each word: upperBits 1 on a 14-bit
  // converter sets 16384. A 16-bit code leaves no room for them.
  upperWord_ = bits < 16 ? static_cast<std::uint16_t>((sensor.upperBits << bits) & 0xFFFF)
                         : std::uint16_t{0};
  // The cached rate depends on the sensor's full well, dark rate and hot pixels.
  rateValid_ = false;
}

void CcdModel::SetSky(const SkyOptions& sky) {
  sky_ = sky;
  rateValid_ = false;
}

// Negative sizes count as 0. The resize makes the data match width times height, padding with 0 or
// dropping the excess, so that Rate can index it without a check. With an image set, Integrate
// ignores the mount's motion.
void CcdModel::SetImage(int width, int height, std::vector<float> aduPerSecond) {
  customImage_ = true;
  imageWidth_ = std::max(width, 0);
  imageHeight_ = std::max(height, 0);
  image_ = std::move(aduPerSecond);
  image_.resize(static_cast<std::size_t>(imageWidth_) * static_cast<std::size_t>(imageHeight_),
                0.0f);
  rateValid_ = false;
}

void CcdModel::UseSyntheticSky() {
  customImage_ = false;
  image_.clear();
  rateValid_ = false;
}

// Overwrites the scene, which must already have the image's size; stars are added afterwards. The
// gradient runs from 0.875 at pixel (0, 0) to just under 1.125 at the opposite corner.
void CcdModel::RenderBackground(std::vector<float>& scene) const {
  const int w = layout_.width;
  const int h = layout_.height;
  const double background = sky_.background * sensor_.fullWell;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A faint gradient, as from moonlight or a town on one side.
      const double gradient = 1.0 + 0.15 * (static_cast<double>(x) / w - 0.5) +
                              0.1 * (static_cast<double>(y) / h - 0.5);
      scene[PixelIndex(x, y, w)] = static_cast<float>(background * gradient);
    }
  }
}

// The same seed, size and options give the same stars. Each star takes three draws, in a fixed
// order and before the faint ones are skipped, so skipping one does not move those after it.
void CcdModel::MakeStars() {
  const int w = layout_.width;
  const int h = layout_.height;
  const double wellPerSecond = sensor_.fullWell;
  stars_.clear();
  SplitMix random(0xC0FFEE00ull + sky_.seed * 0x100000001B3ull);
  // A negative count asks for one star per 1500 pixels: 1024 by 1024 gives 699.
  const int stars = sky_.stars >= 0 ? sky_.stars : std::max(1, w * h / 1500);
  beta_ = std::max(sky_.moffatBeta, 1.1);
  // Solves the Moffat profile for half its peak at a radius of fwhm / 2. With beta 3, alpha is
  // about 0.98 of the fwhm.
  alpha_ = sky_.fwhm / (2.0 * std::sqrt(std::pow(2.0, 1.0 / beta_) - 1.0));
  const double faintest = 1e-5 * wellPerSecond;
  for (int i = 0; i < stars; ++i) {
    // Centres may lie up to 3 pixels outside the image, so stars beyond the edge still spill light
    // into it.
    const double cx = -3.0 + random.Uniform() * (w + 6);
    const double cy = -3.0 + random.Uniform() * (h + 6);
    // Many faint stars, few bright ones; the first is the brightest.
    const double u = random.Uniform();
    const double peak = sky_.brightest * wellPerSecond * (i == 0 ? 1.0 : u * u * u);
    if (peak <= faintest) {
      continue;
    }
    // The radius at which the profile has fallen to `faintest`. A peak 1000 times as bright with
    // beta 3 gives sqrt(10 - 1) = 3 times alpha, before the limits of 2 pixels and 12 fwhm.
    const double reach =
        alpha_ * std::sqrt(std::max(std::pow(peak / faintest, 1.0 / beta_) - 1.0, 0.0));
    const int radius = static_cast<int>(std::ceil(std::clamp(reach, 2.0, 12.0 * sky_.fwhm)));
    stars_.push_back({cx, cy, peak, radius});
  }
}

void CcdModel::Stamp(std::vector<float>& scene, const Star& star, double dx, double dy,
                     double weight, bool fast) const {
  const int w = layout_.width;
  const int h = layout_.height;
  const double cx = star.cx + dx;
  const double cy = star.cy + dy;
  // Far off the CCD the star reaches none of it (and its box would not fit
  // an int).
  if (!(cx > -star.radius - 1.0 && cx < w + star.radius + 1.0 && cy > -star.radius - 1.0 &&
        cy < h + star.radius + 1.0)) {
    // The test above is a negation, so a centre that is not a number returns here too.
    return;
  }
  // The box is cut to the image; if nothing is left, the loops below do not run.
  const int x0 = std::max(0, static_cast<int>(cx) - star.radius);
  const int x1 = std::min(w - 1, static_cast<int>(cx) + star.radius);
  const int y0 = std::max(0, static_cast<int>(cy) - star.radius);
  const int y1 = std::min(h - 1, static_cast<int>(cy) + star.radius);
  // The profile's power is a cube unless the sky asks for another: three
  // multiplications in place of pow for the many stamps of a moving sky.
  // The sky standing still keeps pow, and its images as they have been.
  const bool cube = fast && beta_ == 3.0;
  const double scale = star.peak * weight;
  const double a2 = alpha_ * alpha_;
  for (int y = y0; y <= y1; ++y) {
    // Pixel y covers y to y + 1, so its light is taken at the centre, y + 0.5.
    const double ey = y + 0.5 - cy;
    float* out = &scene[PixelIndex(0, y, w)];
    for (int x = x0; x <= x1; ++x) {
      const double ex = x + 0.5 - cx;
      if (cube) {
        const double q = 1.0 + (ex * ex + ey * ey) / a2;
        out[x] += static_cast<float>(scale / (q * q * q));
      } else {
        const double value = star.peak * std::pow(1.0 + (ex * ex + ey * ey) / a2, -beta_);
        out[x] += static_cast<float>(value * weight);
      }
    }
  }
}

// The order matters: the background overwrites the scene and the stars add to it. The weight of 1
// makes the result a rate per second. stars_ stays filled for IntegrateMoving.
void CcdModel::RenderSky(std::vector<float>& scene) {
  RenderBackground(scene);
  MakeStars();
  for (const Star& star : stars_) Stamp(scene, star, 0, 0, 1, false);
}

// Rebuilds rate_, darkRate_ and stars_ together when a setter has cleared rateValid_. Emptying
// lightBase_ makes IntegrateMoving rebuild it from the new values.
const std::vector<float>& CcdModel::Rate() {
  if (rateValid_) {
    return rate_;
  }
  const int w = layout_.width;
  const int h = layout_.height;
  rate_.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0.0f);
  lightBase_.clear();  // made anew for a moving sky
  stars_.clear();
  if (customImage_) {
    // Only the overlap of image and CCD is copied: pixels the image does not reach stay 0, and
    // negative values count as 0.
    for (int y = 0; y < std::min(h, imageHeight_); ++y) {
      for (int x = 0; x < std::min(w, imageWidth_); ++x) {
        rate_[PixelIndex(x, y, w)] = std::max(image_[PixelIndex(x, y, imageWidth_)], 0.0f);
      }
    }
  } else {
    RenderSky(rate_);
  }
  const auto dark = static_cast<float>(sensor_.darkRate);
  for (float& value : rate_) {
    value += dark;
  }
  darkRate_.assign(rate_.size(), dark);
  // Hot pixels: the same places for the same seed, 20 to 2000 ADU per second
  // on a 16-bit sensor of 64000 full well (scaled to the sensor's well).
  SplitMix random(0x0D15EA5Eull + sky_.seed * 0x9E3779B1ull);
  const double scale = sensor_.fullWell / 64000.0;
  for (int i = 0; i < sensor_.hotPixels && !rate_.empty(); ++i) {
    const auto at = static_cast<std::size_t>(random.Next() % rate_.size());
    // Spread evenly in the logarithm: a draw of 0.5 gives 200, not the midpoint 1010. Two hot
    // pixels on one place add up.
    const auto hot = static_cast<float>(20.0 * std::pow(100.0, random.Uniform()) * scale);
    rate_[at] += hot;
    darkRate_[at] += hot;
  }
  rateValid_ = true;
  return rate_;
}

// Moves the remaining rows to the front, as the charge has moved in the array. With nextRow_ 10,
// row 10 becomes row 0, the last 10 rows become empty, and chargedRows_ 100 becomes 90.
void CcdModel::Compact() {
  if (nextRow_ == 0) {
    return;
  }
  const auto gone = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(nextRow_) * total_);
  std::copy(rows_.begin() + gone, rows_.end(), rows_.begin());
  std::fill(rows_.end() - gone, rows_.end(), 0.0f);
  chargedRows_ = std::max(chargedRows_ - nextRow_, 0);
  nextRow_ = 0;
}

// TransferRow leaves rows_ as it was and only advances nextRow_, so a snapshot taken during the
// readout still shows the whole image.
void CcdModel::SnapshotTruth() {
  truthStale_ = false;
  const int w = layout_.width;
  truth_.adu.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(layout_.height));
  for (int y = 0; y < layout_.height; ++y) {
    const float* row = &rows_[static_cast<std::size_t>(layout_.topLines + y) * total_];
    float* image = &truth_.adu[PixelIndex(0, y, w)];
    // Column(0) is where image column 0 lies. In a reversed row it is the last image cell: with 2
    // leading pixels and width 4, column 0 is at 5 and column 3 at 2.
    const float* first = row + Column(0);
    if (reversed_) {
      for (int x = 0; x < w; ++x) {
        image[x] = *(first - x);
      }
    } else {
      std::copy(first, first + w, image);
    }
  }
}

// Adds the charge from integratedUntil_ up to `now`, or to the exposure's end if that is earlier.
// A second call with the same time adds nothing, so callers may call it freely.
void CcdModel::Integrate(std::uint64_t now) {
  if (!exposing_) {
    return;
  }
  const std::uint64_t until = std::min(now, exposureEnd_);
  if (until > integratedUntil_ && shutterOpen_ && !customImage_ && mount_ != nullptr &&
      mount_->Moving()) {
    const double seconds = static_cast<double>(until - integratedUntil_) / kSecond;
    Compact();
    IntegrateMoving(integratedUntil_, until, static_cast<float>(seconds));
    // Without this, TransferRow's shortcut would take the rows just filled for empty ones and skip
    // their charge.
    chargedRows_ = std::max(chargedRows_, layout_.topLines + layout_.height);
    truth_.seconds += seconds;
    TruthChanged();
    integratedUntil_ = until;
  } else if (until > integratedUntil_) {
    const double seconds = static_cast<double>(until - integratedUntil_) / kSecond;
    Compact();
    // Called with the shutter closed as well, because Rate also fills darkRate_.
    const std::vector<float>& light = Rate();
    const std::vector<float>& rate = shutterOpen_ ? light : darkRate_;
    const auto well = static_cast<float>(sensor_.fullWell);
    const auto t = static_cast<float>(seconds);
    const int w = layout_.width;
    for (int y = 0; y < layout_.height; ++y) {
      float* first = &rows_[static_cast<std::size_t>(layout_.topLines + y) * total_ + Column(0)];
      const float* source = &rate[static_cast<std::size_t>(y) * static_cast<std::size_t>(w)];
      if (reversed_) {
        for (int x = 0; x < w; ++x) {
          float& cell = *(first - x);
          // Charge above the full well is lost; it does not spread to neighbouring cells.
          cell = std::min(cell + source[x] * t, well);
        }
      } else {
        for (int x = 0; x < w; ++x) {
          first[x] = std::min(first[x] + source[x] * t, well);
        }
      }
    }
    chargedRows_ = std::max(chargedRows_, layout_.topLines + layout_.height);
    truth_.seconds += seconds;
    TruthChanged();
    integratedUntil_ = until;
  }
  if (until >= exposureEnd_) {
    exposing_ = false;
  }
}

// Integrates what is due to a running exposure first, while its shutter state and end still hold.
// The array is not cleared: charge left in it stays and the new exposure adds to it.
void CcdModel::StartExposure(std::uint64_t now, std::uint64_t duration, bool shutterOpen) {
  Integrate(now);
  // The seeing offset is drawn once and holds for the whole exposure; StarShift adds it to each
  // position.
  jitterX_ = jitterY_ = 0;
  if (mount_ != nullptr && mount_->Moving() && shutterOpen) {
    double x = 0;
    double y = 0;
    mount_->FocalPlane(mount_->NextJitter(), x, y);
    jitterX_ = x / layout_.pixelWidthMicrons;
    jitterY_ = y / layout_.pixelHeightMicrons;
  }
  exposing_ = true;
  shutterOpen_ = shutterOpen;
  integratedUntil_ = now;
  exposureEnd_ = now + duration;
  truth_.seconds = 0;
  Compact();
  TruthChanged();
  if (duration == 0) {
    exposing_ = false;
  }
}

void CcdModel::EndExposure(std::uint64_t now) {
  Integrate(now);
  exposing_ = false;
  // An exposure that had already run out keeps its earlier end.
  exposureEnd_ = std::min(exposureEnd_, now);
}

// Replaces all charge, in the array, the register and the two pipeline stages, and drops a running
// exposure without integrating it. `adu` is read row by row at the image's width; values it lacks
// count as 0.
void CcdModel::LoadCharge(const std::vector<float>& adu) {
  exposing_ = false;
  std::fill(rows_.begin(), rows_.end(), 0.0f);
  nextRow_ = 0;
  std::fill(register_.begin(), register_.end(), 0.0f);
  head_ = 0;
  registerWithinCapacity_ = true;
  stage0_ = 0;
  stage1_ = 0;
  const int w = layout_.width;
  const auto well = static_cast<float>(sensor_.fullWell);
  for (int y = 0; y < layout_.height; ++y) {
    float* row = &rows_[static_cast<std::size_t>(layout_.topLines + y) * total_];
    for (int x = 0; x < w; ++x) {
      const std::size_t at = PixelIndex(x, y, w);
      row[Column(x)] = at < adu.size() ? std::clamp(adu[at], 0.0f, well) : 0.0f;
    }
  }
  chargedRows_ = layout_.topLines + layout_.height;
  truth_.seconds = 0;
  TruthChanged();
}

// Needs a mount, which Integrate checks. A shift of 18 micrometres on 9-micrometre pixels is 2
// pixels.
void CcdModel::StarShift(std::uint64_t t, double& dx, double& dy) {
  double x = 0;
  double y = 0;
  mount_->FocalPlane(mount_->At(t), x, y);
  dx = x / layout_.pixelWidthMicrons + jitterX_;
  dy = y / layout_.pixelHeightMicrons + jitterY_;
}

// Adds charge alone: Integrate compacts the array beforehand and updates chargedRows_, the truth's
// seconds and integratedUntil_ afterwards.
void CcdModel::IntegrateMoving(std::uint64_t from, std::uint64_t until, float seconds) {
  // Must come before the size test below, since a rebuild empties lightBase_.
  Rate();  // the stars and the dark rate
  const int w = layout_.width;
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(layout_.height);
  if (lightBase_.size() != pixels) {
    lightBase_.assign(pixels, 0.0f);
    RenderBackground(lightBase_);
    // Built on darkRate_, because rate_ already contains the stars at their unmoved places.
    for (std::size_t i = 0; i < pixels; ++i) lightBase_[i] += darkRate_[i];
  }
  scratch_.resize(pixels);
  for (std::size_t i = 0; i < pixels; ++i) scratch_[i] = lightBase_[i] * seconds;

  // The path the star images take, in steps that move them a tenth of a
  // pixel at most, gathered as the time spent at each tenth of a pixel: a
  // star is then drawn once for every place it dwelt, whatever the length
  // of the exposure.
  constexpr double kStepPixels = 0.1;
  constexpr double kLongestStep = 1.0;
  constexpr double kShortestStep = 1e-6;
  std::map<std::pair<long long, long long>, double> dwell;
  std::uint64_t t0 = from;
  double x0 = 0;
  double y0 = 0;
  StarShift(t0, x0, y0);
  double step = 0.01;
  while (t0 < until) {
    const std::uint64_t t1 = std::min(
        until, t0 + std::max<std::uint64_t>(1, static_cast<std::uint64_t>(step * kSecond)));
    double x1 = 0;
    double y1 = 0;
    StarShift(t1, x1, y1);
    const double moved = std::hypot(x1 - x0, y1 - y0);
    // Too far in one step: half the time is tried from the same start, with nothing recorded yet.
    // At the shortest step the move is accepted whatever its length, so the loop ends.
    if (moved > kStepPixels && step > kShortestStep) {
      step /= 2;
      continue;
    }
    double xm = 0;
    double ym = 0;
    // The step's time is booked at its midpoint, rounded to a tenth of a pixel: 0.27 goes to key
    // 3, drawn at 0.3. The booked times add up to the whole interval.
    StarShift(t0 + (t1 - t0) / 2, xm, ym);
    dwell[{std::llround(xm / kStepPixels), std::llround(ym / kStepPixels)}] +=
        static_cast<double>(t1 - t0) / kSecond;
    t0 = t1;
    x0 = x1;
    y0 = y1;
    // Doubling only below half the limit keeps a steady motion from being halved again at once.
    if (moved < kStepPixels / 2) step = std::min(step * 2, kLongestStep);
  }
  for (const auto& [at, time] : dwell) {
    const double dx = static_cast<double>(at.first) * kStepPixels;
    const double dy = static_cast<double>(at.second) * kStepPixels;
    for (const Star& star : stars_) Stamp(scratch_, star, dx, dy, time, true);
  }

  const auto well = static_cast<float>(sensor_.fullWell);
  for (int y = 0; y < layout_.height; ++y) {
    float* first = &rows_[static_cast<std::size_t>(layout_.topLines + y) * total_ + Column(0)];
    const float* source = &scratch_[PixelIndex(0, y, w)];
    if (reversed_) {
      for (int x = 0; x < w; ++x) {
        float& cell = *(first - x);
        // The well clips the sum after all stamps are in, so overlapping stars saturate together.
        cell = std::min(cell + source[x], well);
      }
    } else {
      for (int x = 0; x < w; ++x) first[x] = std::min(first[x] + source[x], well);
    }
  }
}

}  // namespace corva::sim
