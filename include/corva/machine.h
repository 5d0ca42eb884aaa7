// corva/machine.h - the seam between the driver and the PC it runs on.
//
// On host builds every port access and every read of the system millisecond
// counter goes through the machine in use. A program (or a test) that wants
// to drive the driver against something other than the build's own machine,
// such as the simulated bench or a recording, implements this interface and
// installs it with UseMachine.
#ifndef CORVA_MACHINE_H
#define CORVA_MACHINE_H

#include <cstddef>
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

// A machine that takes the driver's hot sequences of port accesses in one
// call each: a latch strobe or a pixel pulse (a run of writes to the data
// register), a status select and read, the converter word's four of them,
// and a settling pause (repeated reads of the data register). The defaults
// make exactly the single accesses, in order; a machine that can do a
// sequence faster overrides it, and must keep the accesses and their order
// as they are. UseMachine finds out once whether the machine it installs is
// one of these; a plain Machine gets the same single accesses from the
// driver itself.
class BatchMachine : public Machine {
 public:
  // Writes values[0] to values[count - 1] to `port`.
  virtual void OutSequence(std::uint16_t port, const std::uint8_t* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      Out(port, values[i]);
    }
  }
  // Writes `value` to `outPort`, then reads `inPort`.
  virtual std::uint8_t OutIn(std::uint16_t outPort, std::uint8_t value, std::uint16_t inPort) {
    Out(outPort, value);
    return In(inPort);
  }
  // For each i: writes values[i] to `outPort`, then reads `inPort` into reads[i].
  virtual void OutInSequence(std::uint16_t outPort, const std::uint8_t* values,
                             std::uint16_t inPort, std::uint8_t* reads, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      Out(outPort, values[i]);
      reads[i] = In(inPort);
    }
  }
  // Reads `port` `count` times; the values are not used.
  virtual void InRepeat(std::uint16_t port, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      In(port);
    }
  }

 protected:
  ~BatchMachine() = default;
};

// Installs `machine` for the driver's port accesses and millisecond reads
// (nullptr: the build's own machine); returns the machine in use before.
Machine* UseMachine(Machine* machine);
// The build's own machine, in use until a program installs another: on the
// Linux host no device on any port, and the PC's interval timer and system
// control port on the monotonic clock, which the machines on real ports
// answer those ports with too.
Machine& OwnMachine();
}  // namespace corva

#endif  // CORVA_MACHINE_H
