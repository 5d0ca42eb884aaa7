// A program outside the tree on the installed camera layer: without a
// simulated bench (built with -DCORVA_NO_BENCH) the host's own machine
// answers nothing and the link fails with the driver's code; with the
// installed bench it links a camera and takes an image.
#include <corva/camera.h>
#include <corvaa32.h>

#ifndef CORVA_NO_BENCH
#include <corva/sim/bench_camera.h>
#endif

#include <cstdio>

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  failures += ok ? 0 : 1;
}

}  // namespace

int main() {
  corva::Result<corva::Camera> none = corva::Camera::Link(corva::CameraPort::Selector(2));
  Check(!none && none.error() == corva::DriverError(ResNoCamera) &&
            none.error().message().rfind("ResNoCamera: ", 0) == 0,
        "no camera on the host's own port: ResNoCamera, named");

#ifndef CORVA_NO_BENCH
  auto sim =
      corva::sim::OpenBenchCamera(corva::sim::BenchCameraOptions::Of(corva::sim::kKindLumio));
  Check(sim.ok(), "a Lumio on the bench links");
  if (sim) {
    corva::Camera& camera = (*sim)->camera();
    Check(camera.identity().kind == corva::CameraKind::kLumio, "it is a Lumio");
    corva::Result<corva::Image> image =
        camera.Capture(corva::Ccd::kImaging, corva::ExposureRequest::Of(corva::Seconds(1.0)), {});
    Check(image.ok() && image->width == 320 && image->height == 240 &&
              image->metadata.pedestal.has_value(),
          "it takes a 320 x 240 image");
  }
#endif

  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
