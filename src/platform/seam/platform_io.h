// Port access and the millisecond counter through the machine in use
// (corva::Machine). The build's own machine stands behind it until a program
// installs another with UseMachine.
#pragma once

#include <atomic>
#include <cstdint>

#include "corva/machine.h"

namespace corva {

extern std::atomic<Machine*> machineInUse;
Machine& OwnMachine();  // the build's own machine

inline Machine& CurrentMachine() {
  Machine* machine = machineInUse.load(std::memory_order_relaxed);
  return machine != nullptr ? *machine : OwnMachine();
}

inline void PlatformPortOut(std::uint16_t port, std::uint8_t value) {
  CurrentMachine().Out(port, value);
}

inline std::uint8_t PlatformPortIn(std::uint16_t port) { return CurrentMachine().In(port); }

inline std::uint32_t PlatformMilliseconds() { return CurrentMachine().Milliseconds(); }

}  // namespace corva
