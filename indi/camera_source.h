// Where the driver's camera comes from: a camera head on the simulated bench,
// or a camera on a parallel port.
#pragma once

#include <memory>
#include <string>

#include "corva/camera.h"
#include "corva/port_access.h"

namespace corva::indi {

class CameraSource {
 public:
  virtual ~CameraSource() = default;
  virtual Camera& camera() = 0;
  // What the connection reached, for the log.
  virtual std::string Describe() const = 0;
};

struct OpenedSource {
  std::unique_ptr<CameraSource> source;
  std::string error;   // why there is none
  std::string report;  // for a camera on a port: how the port is reached
};

// A simulated camera of `kind` (4, 5, 6 or 8) whose clock runs at least as
// fast as the wall clock, so that exposures and guide pulses take their real
// time while a readout takes the time its port traffic takes the bench.
OpenedSource OpenSimulatedCamera(int kind);

// A camera on the parallel port named by `port` (a device path such as
// /dev/parport0, or a base address such as 0x378), reached the way `access`
// says. The error names the cause and the remedy (the ppdev module, the lp
// group, another driver, the right to direct access).
OpenedSource OpenPortCamera(const std::string& port, PortAccess access);

}  // namespace corva::indi
