// Where corva-capture finds its camera: on a parallel port of the PC, or on
// the simulated bench (corva/connect.h), with the same capture code above
// either.
#pragma once

#include <memory>
#include <string>

#include "corva/connect.h"
#include "options.h"

namespace corva::capture {

// Opens the camera the options ask for (with its scene, if any) and makes
// the driver use it, without linking. On failure returns null and says why
// in `error`; for a camera on a port, `report` says how the port is reached.
std::unique_ptr<CameraConnection> OpenCamera(const Options& options, std::string& error,
                                             std::string& report);

}  // namespace corva::capture
