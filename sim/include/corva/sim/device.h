// A device on one parallel port of the simulated PC, and the bench's virtual
// clock that devices read their time from.
#pragma once

#include <cstdint>

namespace corva::sim {

// Virtual time of the bench, in nanoseconds. It advances with every port
// access and every millisecond read, so busy-wait loops end quickly and the
// same run always gives the same traffic.
class VirtualClock {
 public:
  std::uint64_t Nanoseconds() const { return now_; }
  void Advance(std::uint64_t nanoseconds) { now_ += nanoseconds; }
  void Set(std::uint64_t nanoseconds) { now_ = nanoseconds; }

 private:
  std::uint64_t now_ = 0;
};

// What hangs on a parallel port: it sees the bytes written to the data and
// control registers and supplies the status register (port base + 1).
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual void WriteData(std::uint8_t value) = 0;
  virtual void WriteControl(std::uint8_t value) { (void)value; }
  virtual std::uint8_t ReadStatus() = 0;
  virtual std::uint8_t ReadData() { return 0xFF; }
};

}  // namespace corva::sim
