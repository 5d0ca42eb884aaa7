#include "platform_io.h"

namespace corva {

std::atomic<Machine*> machineInUse{nullptr};
std::atomic<BatchMachine*> batchInUse{nullptr};

Machine* UseMachine(Machine* machine) {
  // Machines are swapped between commands; a command that is under way
  // meanwhile finishes its sequences on the machine it found.
  Machine* const installed = machine != nullptr ? machine : &OwnMachine();
  batchInUse.store(nullptr);
  Machine* previous = machineInUse.exchange(machine);
  batchInUse.store(dynamic_cast<BatchMachine*>(installed));
  return previous != nullptr ? previous : &OwnMachine();
}

}  // namespace corva
