/*
 * Defines the shared state; a reset assigns defaults but keeps process handles.
 */
#include "driver_state.h"

namespace corva {

DriverState driverState;

void ResetDriverState() {
  DriverState fresh;
  fresh.process = driverState.process;
  driverState = fresh;
}

}  // namespace corva
