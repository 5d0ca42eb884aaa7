// corva/machine.h - the seam between the driver and the PC it runs on.
//
// On host builds every port access and every read of the system millisecond
// counter goes through the machine in use. A program (or a test) that wants
// to drive the driver against something other than the build's own machine,
// such as the simulated bench or a recording, implements this interface and
// installs it with UseMachine.
#ifndef CORVA_MACHINE_H
#define CORVA_MACHINE_H

#include <cstdint>

namespace corva {
class Machine {
 public:
  virtual void Out(std::uint16_t port, std::uint8_t value) = 0;
  virtual std::uint8_t In(std::uint16_t port) = 0;
  virtual std::uint32_t Milliseconds() = 0;  // the system millisecond counter
 protected:
  ~Machine() = default;
};
Machine* UseMachine(Machine* machine);  // nullptr: the build's own machine; returns the previous one
}  // namespace corva

#endif  // CORVA_MACHINE_H
