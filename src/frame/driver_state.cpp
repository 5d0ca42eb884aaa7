/*
 * Holds the driver state the command handlers share, and resets it while keeping the process's
 * handles, attach count and saved priorities.
 */
#include "driver_state.h"

namespace corva {

DriverState driverState;

void ResetDriverState() {
  DriverState fresh;
  fresh.mappingHandle = driverState.mappingHandle;
  fresh.attachCount = driverState.attachCount;
  fresh.mutexHandle = driverState.mutexHandle;
  fresh.processHandle = driverState.processHandle;
  fresh.threadHandle = driverState.threadHandle;
  fresh.savedPriorityClass = driverState.savedPriorityClass;
  fresh.savedThreadPriority = driverState.savedThreadPriority;
  // Overwrites everything, link and exposure state included; a new field survives only if copied
  // above.
  driverState = fresh;
}

}  // namespace corva
