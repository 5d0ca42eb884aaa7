/*
 * Opens a connection to a camera on a parallel port or on the simulated bench, and can load a FITS
 * file as the light that falls on a simulated CCD. The connection is made first, since the scene
 * is checked against the layout of the head it goes to.
 */
#include "camera.h"

#include <cmath>
#include <vector>

#include "corva/sim/camera_head.h"
#include "fits_image.h"

namespace corva::capture {

std::unique_ptr<CameraConnection> OpenCamera(const Options& options, std::string& error,
                                             std::string& report) {
  ConnectionOptions where;
  if (options.port) {
    where.port = *options.port;
    where.portAccess = options.portAccess;
  } else {
    where.simulated = sim::BenchCameraOptions::Of(options.kind);
    where.simulated.wallClock = options.wallClock;
    where.simulated.mount = options.mount;
  }
  OpenedConnection opened = OpenConnection(where);
  error = opened.error;
  report = opened.report;
  // A failed opening leaves here too: the null pointer goes back with `error` already filled in.
  if (!opened.connection || !options.scene) return std::move(opened.connection);

  sim::CameraHead& head = opened.connection->simulated()->head();
  if (options.ccd >= head.CcdCount()) {
    error = "--scene: this camera has no tracking CCD";
    return nullptr;
  }
  int width = 0;
  int height = 0;
  std::vector<double> values;
  const sim::CcdLayout& layout = head.Layout(options.ccd);
  const FitsLimit limit{layout.width, layout.height, "the CCD"};
  if (FitsResult r = ReadFitsValues(*options.scene, limit, width, height, values); !r.ok()) {
    error = "--scene: " + r.error;
    return nullptr;
  }
  // Values are ADU collected per second; nothing negative reaches the CCD.
  std::vector<float> rate(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // NaN and infinite pixels become 0 as negative ones do: -3 gives 0, 12.5 stays 12.5.
    rate[i] = std::isfinite(values[i]) && values[i] > 0 ? static_cast<float>(values[i]) : 0.0f;
  }
  head.SetImage(options.ccd, width, height, std::move(rate));
  return std::move(opened.connection);
}

}  // namespace corva::capture
