// The simulated mount (MountOptions): where the telescope points at any
// moment of the bench's virtual time, the relays' guide motion included, and
// where that puts the star images on the focal plane.
//
// The CCDs integrate lazily, so the mount answers for any moment since its
// start, not only for now: the relays' closings are kept in the order they
// came, each with the motion it made.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "corva/sim/bench_options.h"

namespace corva::sim {

// The sidereal rate, arcseconds of right ascension per second of time.
inline constexpr double kSiderealArcsecPerSecond = 15.041;

class Mount {
 public:
  struct Offset {
    double ra = 0;   // arcseconds westward
    double dec = 0;  // arcseconds northward
  };

  explicit Mount(const MountOptions& options);

  const MountOptions& Options() const { return options_; }
  // Whether anything ever moves the sky: drift, periodic error, the walk,
  // the seeing, or the relays.
  bool Moving() const { return moving_; }

  // The camera's relays as its relay packet left them at `now`: relay r
  // closed until until[r] (0 or a time not after now: open). A relay still
  // closed from an earlier packet is cut off at now.
  void Relays(std::uint64_t now, const std::array<std::uint64_t, 4>& until);

  // The pointing's offset at bench time `t` (nanoseconds).
  Offset At(std::uint64_t t);
  // The same as a displacement of the star images on the focal plane, in
  // micrometres along a CCD's lines (x) and its columns (y).
  void FocalPlane(const Offset& offset, double& x, double& y) const;
  // The seeing's offset of the star images for the next exposure started,
  // drawn anew each time.
  Offset NextJitter();

 private:
  struct Closing {
    std::uint64_t start = 0;  // when the motion starts (after any backlash)
    std::uint64_t end = 0;
  };
  // One relay's closings, in time order, none overlapping, and the motion of
  // all before each.
  struct RelayMotion {
    std::vector<Closing> closings;
    std::vector<double> before;  // seconds of motion of the closings before index i
    double Seconds(std::uint64_t t) const;
  };

  double Walk(int axis, double seconds);

  MountOptions options_;
  bool moving_;
  double rate_;  // arcseconds per second while a relay is closed
  std::array<RelayMotion, 4> relays_;
  // Dec backlash: the direction the Dec gears last moved (+1 north, -1
  // south: south at the start, as a slew may well have left them) and what
  // of the play is still to take up.
  int decDirection_ = -1;
  double backlashLeft_ = 0;
  std::array<std::vector<double>, 2> walk_;  // at whole seconds, per axis
  std::uint64_t jitterDraws_ = 0;
};

}  // namespace corva::sim
