/*
 * Swaps the machine in use atomically; installing null brings back the own machine.
 */
#include "platform_io.h"

namespace corva {

std::atomic<Machine*> machineInUse{nullptr};

Machine* UseMachine(Machine* machine) {
  Machine* previous = machineInUse.exchange(machine);
  return previous != nullptr ? previous : &OwnMachine();
}

}  // namespace corva
