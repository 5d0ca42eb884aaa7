// Port access and the millisecond counter through the machine in use
// (corva::Machine). The build's own machine stands behind it until a program
// installs another with UseMachine.
#pragma once

#include <atomic>
#include <cstdint>

#include "corva/machine.h"

namespace corva {

extern std::atomic<Machine*> machineInUse;
// The machine in use when it takes sequences (BatchMachine), else nullptr.
extern std::atomic<BatchMachine*> batchInUse;

inline Machine& CurrentMachine() {
  Machine* machine = machineInUse.load(std::memory_order_relaxed);
  return machine != nullptr ? *machine : OwnMachine();
}

inline void PlatformPortOut(std::uint16_t port, std::uint8_t value) {
  CurrentMachine().Out(port, value);
}

inline std::uint8_t PlatformPortIn(std::uint16_t port) { return CurrentMachine().In(port); }

inline std::uint32_t PlatformMilliseconds() { return CurrentMachine().Milliseconds(); }

// The hot sequences: one call to a machine that takes them, the single
// accesses in order to one that does not.
inline void PlatformPortOutSequence(std::uint16_t port, const std::uint8_t* values,
                                    std::size_t count) {
  if (BatchMachine* batch = batchInUse.load(std::memory_order_relaxed)) {
    batch->OutSequence(port, values, count);
    return;
  }
  Machine& machine = CurrentMachine();
  for (std::size_t i = 0; i < count; ++i) {
    machine.Out(port, values[i]);
  }
}

inline std::uint8_t PlatformPortOutIn(std::uint16_t outPort, std::uint8_t value,
                                      std::uint16_t inPort) {
  if (BatchMachine* batch = batchInUse.load(std::memory_order_relaxed)) {
    return batch->OutIn(outPort, value, inPort);
  }
  Machine& machine = CurrentMachine();
  machine.Out(outPort, value);
  return machine.In(inPort);
}

inline void PlatformPortOutInSequence(std::uint16_t outPort, const std::uint8_t* values,
                                      std::uint16_t inPort, std::uint8_t* reads,
                                      std::size_t count) {
  if (BatchMachine* batch = batchInUse.load(std::memory_order_relaxed)) {
    batch->OutInSequence(outPort, values, inPort, reads, count);
    return;
  }
  Machine& machine = CurrentMachine();
  for (std::size_t i = 0; i < count; ++i) {
    machine.Out(outPort, values[i]);
    reads[i] = machine.In(inPort);
  }
}

inline void PlatformPortInRepeat(std::uint16_t port, std::size_t count) {
  if (BatchMachine* batch = batchInUse.load(std::memory_order_relaxed)) {
    batch->InRepeat(port, count);
    return;
  }
  Machine& machine = CurrentMachine();
  for (std::size_t i = 0; i < count; ++i) {
    machine.In(port);
  }
}

}  // namespace corva
