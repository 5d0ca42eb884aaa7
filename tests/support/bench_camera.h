// A camera head on the simulated bench for tests that drive it with the
// driver's port operations, and the driver's side of the nibble handshake
// with its microcontroller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corva/sim/bench.h"
#include "recording_machine.h"

namespace corva::test {

// A head of `kind` at `port` on `bench`. For as long as this lives the bench
// is the driver's machine (with a fresh driver state) and the driver's
// camera port is the head's.
class BenchCamera {
 public:
  static constexpr std::uint16_t kPort = 0x378;

  explicit BenchCamera(sim::Bench& bench, int kind = sim::kKindCorvaA, std::uint16_t port = kPort);

  sim::CameraHead& Camera() { return camera_; }

 private:
  UsingMachine use_;
  sim::CameraHead& camera_;
};

using Nibbles = std::vector<std::uint8_t>;

struct Exchange {
  std::size_t taken = 0;  // packet nibbles the camera took
  Nibbles reply;
};

// The driver's side of the handshake with the port operations, waiting a
// bounded number of polls (a microcontroller that answers at all answers
// within a few microseconds). A wait that runs out idles the link.
struct Handshake {
  static bool WaitReady(int polls = 100);
  // Offers the packet nibble by nibble; returns how many the camera took.
  static std::size_t Send(const Nibbles& packet);
  // The turnaround nibble, then up to `count` reply nibbles.
  static Nibbles Receive(std::size_t count);
  // Send, and Receive once the whole packet was taken.
  static Exchange Run(const Nibbles& packet, std::size_t replyCount);
};

}  // namespace corva::test
