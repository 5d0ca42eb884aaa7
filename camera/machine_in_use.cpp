// The machine in use while a MachineInUse lives. An object of its own: the
// Windows DLLs have no machine seam, and a program there never pulls it in.
#include "corva/camera.h"
#include "corva/machine.h"

namespace corva {

MachineInUse::MachineInUse(Machine& machine) {
  DriverLock turn;
  previous_ = UseMachine(&machine);
}

MachineInUse::~MachineInUse() {
  DriverLock turn;
  UseMachine(previous_);
}

}  // namespace corva
