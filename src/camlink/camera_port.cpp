#include "camera_port.h"

#include "driver_state.h"
#include "port.h"
#include "timebase.h"

namespace corva {

void CameraLatchWrite(std::uint8_t group, std::uint8_t nibble) {
  const std::uint16_t port = driverState.camera.cameraPort;
  const unsigned byte = unsigned{group} + nibble;
  PortOut(port, byte);
  PortOut(port, byte + latch::kStrobe);
  PortOut(port, byte + latch::kStrobe);
  PortOut(port, byte);
  if (group == latch::kControl) {
    driverState.camera.cameraControlShadow = nibble;
  }
}

std::uint8_t CameraStatusRead(std::uint8_t select) {
  PortOut(driverState.camera.cameraPort, select);
  return static_cast<std::uint8_t>(
      PortIn(static_cast<std::uint16_t>(driverState.camera.cameraPort + 1)) >> 3);
}

std::uint8_t CameraReady() {
  CameraLatchWrite(latch::kControl,
                   static_cast<std::uint8_t>(driverState.camera.cameraControlShadow | 2));
  const unsigned status = CameraStatusRead(latch::kControl);
  const unsigned line = (driverState.camera.cameraControlShadow & 1) != 0 ? status : ~status;
  return static_cast<std::uint8_t>(line & 0x10);
}

void CameraSendNibble(std::uint8_t nibble) {
  CameraLatchWrite(latch::kData, nibble);
  CameraLatchWrite(latch::kControl,
                   static_cast<std::uint8_t>(driverState.camera.cameraControlShadow ^ 1));
}

std::uint8_t CameraReceiveNibble(std::uint16_t acknowledge) {
  CameraLatchWrite(latch::kControl,
                   static_cast<std::uint8_t>(driverState.camera.cameraControlShadow | 2));
  const std::uint8_t nibble = CameraStatusRead(latch::kControl) & 0x0F;
  if (acknowledge != 0) {
    CameraLatchWrite(latch::kControl,
                     static_cast<std::uint8_t>(driverState.camera.cameraControlShadow ^ 1));
  }
  return nibble;
}

void CameraPortIdle() {
  CameraLatchWrite(latch::kControl, 0);
  WaitTicks(TickNow(), 3);
}

void CameraPortPause(std::int16_t count) {
  for (; count > 0; --count) {
    PortIn(driverState.camera.cameraPort);
  }
}

}  // namespace corva
