// Links the camera on the simulator DLL's port 0x268 (its Lumio), takes a
// short image and checks its size; exit status 0 when all went well.
#include <cstdio>

#include "corva/camera.h"

int main() {
  corva::Result<corva::Camera> camera = corva::Camera::Link(corva::CameraPort::Base(0x268));
  if (!camera) {
    std::fprintf(stderr, "link: %s\n", camera.error().message().c_str());
    return 1;
  }
  corva::Result<corva::Image> image =
      camera->Capture(corva::Ccd::kImaging, corva::ExposureRequest::Of(corva::Seconds(0.05)), {});
  if (!image || image->width != 320 || image->height != 240) {
    std::fprintf(stderr, "capture: %s\n", image ? "wrong size" : image.error().message().c_str());
    return 1;
  }
  std::printf("%s: %d x %d\n", camera->identity().name.c_str(), image->width, image->height);
  return 0;
}
