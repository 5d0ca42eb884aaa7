// The camera on Windows, through CorvaA32.dll: a real camera on the port the
// settings name, or one of the simulator DLL's cameras, each kind on a port
// of its own.
#include <cstdlib>

#include "camera_device.h"

namespace corva::alpaca {
namespace {

class DllCamera final : public OpenCamera {
 public:
  explicit DllCamera(Camera camera) : camera_(std::move(camera)) {}
  Camera& camera() override { return camera_; }

 private:
  Camera camera_;
};

// Where the simulator DLL hangs each kind.
std::uint16_t SimulatorPort(int kind) {
  switch (static_cast<CameraKind>(kind)) {
    case CameraKind::kCorvaA:
      return 0x278;
    case CameraKind::kLumio:
      return 0x268;
    case CameraKind::kCorvaP:
      return 0x27C;
    default:
      return 0x378;
  }
}

}  // namespace

std::unique_ptr<OpenCamera> OpenCameraOf(const Settings& settings, std::string& error) {
  std::uint16_t base = 0x378;
  if (settings.port) {
    if (std::string e = CheckPortName(*settings.port); !e.empty()) {
      error = e;
      return nullptr;
    }
    base = static_cast<std::uint16_t>(std::strtoul(settings.port->c_str(), nullptr, 16));
  } else {
    const std::optional<int> kind = SimulatedKind(settings);
    if (!kind) {
      error = "'" + *settings.kind + "' is no camera kind";
      return nullptr;
    }
    base = SimulatorPort(*kind);
  }
  Result<Camera> camera = Camera::Link(CameraPort::Of(base));
  if (!camera) {
    error = camera.error().message();
    return nullptr;
  }
  return std::make_unique<DllCamera>(std::move(*camera));
}

}  // namespace corva::alpaca
