/*
 * Works out where a simulated mount points at a given virtual time, as right ascension and
 * declination offsets in arcseconds. Relays turns guide commands into a history of closings for
 * each relay, with declination backlash already taken off their starts. At adds that history to
 * drift, periodic error and a seeded random walk, and FocalPlane scales and rotates an offset into
 * microns. Relays needs times that never go back, while At may be asked for times in any order.
 * NextJitter stands apart, since its result depends on how many draws came before.
 */
#include "corva/sim/mount.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corva::sim {
namespace {

constexpr double kSecond = 1e9;
constexpr double kArcsecPerRadian = 206264.806;

// A counter-based unit Gaussian: the n-th draw of a stream is the same
// whatever was asked before it.
double Gaussian(std::uint64_t seed, std::uint64_t n) {
  auto mix = [](std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  const std::uint64_t a = mix(seed * 0x100000001B3ull + 2 * n);
  const std::uint64_t b = mix(a ^ (seed + 2 * n + 1));
  // Subtracting from 1 keeps zero out of the logarithm: the smallest u1 is 2^-53, which limits a
  // draw to about 8.6 in size.
  const double u1 = 1.0 - static_cast<double>(a >> 11) * 0x1.0p-53;  // (0, 1]
  const double u2 = static_cast<double>(b >> 11) * 0x1.0p-53;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

double SecondsOf(std::uint64_t t) { return static_cast<double>(t) / kSecond; }

bool IsDec(MountMotion m) { return m == MountMotion::kNorth || m == MountMotion::kSouth; }
double Sign(MountMotion m) { return m == MountMotion::kNorth || m == MountMotion::kWest ? 1 : -1; }

}  // namespace

double Mount::RelayMotion::Seconds(std::uint64_t t) const {
  // The last closing that started before t; all before it have ended.
  auto after = std::upper_bound(closings.begin(), closings.end(), t,
                                [](std::uint64_t v, const Closing& c) { return v < c.start; });
  if (after == closings.begin()) return 0;
  const auto i = static_cast<std::size_t>(after - closings.begin()) - 1;
  const Closing& c = closings[i];
  // Closings of 1 to 3 s and 5 to 6 s give 2 + 0.5 = 2.5 s at t = 5.5 s. The search ensures
  // c.start <= t, so the unsigned subtraction cannot wrap.
  return before[i] + SecondsOf(std::min(t, c.end) - c.start);
}

Mount::Mount(const MountOptions& options)
    : options_(options),
      moving_(options.driftRaArcsecPerSecond != 0 || options.driftDecArcsecPerSecond != 0 ||
              (options.periodicErrorArcsec != 0 && options.periodicErrorSeconds > 0) ||
              options.randomWalkArcsec != 0 || options.seeingArcsec != 0 || options.guideRate != 0),
      rate_(options.guideRate * kSiderealArcsecPerSecond) {}

void Mount::Relays(std::uint64_t now, const std::array<std::uint64_t, 4>& until) {
  for (std::size_t r = 0; r < relays_.size(); ++r) {
    RelayMotion& m = relays_[r];
    const bool dec = IsDec(options_.relays[r]);
    // A closing that still runs ends now; play it had yet to take up stays.
    if (!m.closings.empty() && m.closings.back().end > now) {
      Closing& last = m.closings.back();
      if (dec && last.start > now && rate_ > 0) {
        backlashLeft_ += SecondsOf(last.start - now) * rate_;
      }
      // A closing cut while still taking up play shrinks to zero length at now, so start never
      // passes end and positions up to now stay as they were.
      last.start = std::min(last.start, now);
      last.end = now;
    }
    if (until[r] <= now) continue;
    Closing c{now, until[r]};
    if (dec && rate_ > 0) {
      const int direction = Sign(options_.relays[r]) > 0 ? 1 : -1;
      if (direction != decDirection_) {
        // The gears turn the other way: the play comes first.
        backlashLeft_ = options_.decBacklashArcsec;
        decDirection_ = direction;
      }
      const double taken = std::min(backlashLeft_, SecondsOf(c.end - c.start) * rate_);
      backlashLeft_ -= taken;
      // Play delays the motion: 10 arcsec of it at 5 arcsec/s moves the start of a 3 s closing by
      // 2 s, leaving 1 s of movement. A 1 s closing takes up only 5 arcsec, ends with zero length
      // and leaves 5 for the next one in the same direction.
      c.start += static_cast<std::uint64_t>(std::llround(taken / rate_ * kSecond));
      c.start = std::min(c.start, c.end);
    }
    // The total is taken after the cut above. Only the newest closing is ever shortened, so totals
    // stored earlier stay valid.
    const double before =
        m.closings.empty()
            ? 0
            : m.before.back() + SecondsOf(m.closings.back().end - m.closings.back().start);
    m.closings.push_back(c);
    m.before.push_back(before);
  }
}

double Mount::Walk(int axis, double seconds) {
  if (options_.randomWalkArcsec == 0 || seconds <= 0) return 0;
  std::vector<double>& w = walk_[static_cast<std::size_t>(axis)];
  const auto whole = static_cast<std::size_t>(seconds);
  if (w.empty()) w.push_back(0);
  // One knot per whole second, plus the one after for interpolation: 2.25 s needs w[0] to w[3] and
  // returns w[2] plus a quarter of the step to w[3]. Knots are only appended, so earlier times
  // keep their answers.
  while (w.size() < whole + 2) {
    const std::uint64_t n =
        static_cast<std::uint64_t>(w.size()) * 2 + static_cast<std::uint64_t>(axis);
    w.push_back(w.back() + options_.randomWalkArcsec * Gaussian(options_.seed, n));
  }
  const double f = seconds - static_cast<double>(whole);
  return w[whole] + (w[whole + 1] - w[whole]) * f;
}

Mount::Offset Mount::At(std::uint64_t t) {
  const double s = SecondsOf(t);
  Offset o;
  o.ra = options_.driftRaArcsecPerSecond * s + Walk(0, s);
  if (options_.periodicErrorSeconds > 0) {
    o.ra += options_.periodicErrorArcsec *
            std::sin(2.0 * std::numbers::pi * s / options_.periodicErrorSeconds);
  }
  o.dec = options_.driftDecArcsecPerSecond * s + Walk(1, s);
  for (std::size_t r = 0; r < relays_.size(); ++r) {
    if (relays_[r].closings.empty()) continue;
    const double moved = relays_[r].Seconds(t) * rate_ * Sign(options_.relays[r]);
    (IsDec(options_.relays[r]) ? o.dec : o.ra) += moved;
  }
  return o;
}

void Mount::FocalPlane(const Offset& offset, double& x, double& y) const {
  // A focal length of 1000 mm gives about 4.85 microns per arcsecond.
  const double micronsPerArcsec = options_.focalLengthMm * 1000.0 / kArcsecPerRadian;
  const double angle = options_.rotationDegrees * std::numbers::pi / 180.0;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  x = micronsPerArcsec * (c * offset.ra - s * offset.dec);
  y = micronsPerArcsec * (s * offset.ra + c * offset.dec);
}

Mount::Offset Mount::NextJitter() {
  if (options_.seeingArcsec == 0) return {};
  const std::uint64_t n = jitterDraws_++;
  // The changed seed keeps these draws apart from those of Walk, which uses the plain seed with
  // the same small indices.
  const std::uint64_t seed = options_.seed ^ 0x5EE1'46ull;
  return {options_.seeingArcsec * Gaussian(seed, 2 * n),
          options_.seeingArcsec * Gaussian(seed, 2 * n + 1)};
}

}  // namespace corva::sim
