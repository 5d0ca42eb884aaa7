/*
 * Gives the rest of the driver the camera's side of the parallel port, reading the port address
 * and control shadow from driverState at each call. Nibble transfers go through ParallelPort,
 * while status reads and pauses access the port directly.
 */
#include "camera_port.h"

#include "driver_state.h"
#include "parallel_port.h"
#include "port.h"
#include "timebase.h"

namespace corva {

namespace {

CORVA_PORT_INLINE ParallelPort CameraParallelPort() {
  return ParallelPort(driverState.camera.cameraPort, driverState.camera.cameraControlShadow);
}

// Bit 1 of the control nibble asks the camera to present its status.
CORVA_PORT_INLINE std::uint8_t StatusRequest() {
  return static_cast<std::uint8_t>(driverState.camera.cameraControlShadow | 2);
}

}  // namespace

void CameraLatchWrite(std::uint8_t group, std::uint8_t nibble) {
  CameraParallelPort().LatchWrite(group, nibble);
}

std::uint8_t CameraStatusRead(std::uint8_t select) {
  const std::uint16_t port = driverState.camera.cameraPort;
  // Status register bits 3 to 7 land in bits 0 to 4.
  return static_cast<std::uint8_t>(PortOutIn(port, select, StatusRegister(port)) >> 3);
}

std::uint8_t CameraReady() {
  // The request must be latched before the read, or the camera has not been asked for the status
  // that is compared.
  CameraLatchWrite(latch::kControl, StatusRequest());
  return CameraParallelPort().LineMatches(CameraStatusRead(latch::kControl));
}

void CameraSendNibble(std::uint8_t nibble) { CameraParallelPort().SendNibble(nibble); }

std::uint8_t CameraReceiveNibble(std::uint16_t acknowledge) {
  return CameraParallelPort().ReceiveNibble(
      StatusRequest(), [] { return CameraStatusRead(latch::kControl); }, acknowledge);
}

void CameraPortIdle() {
  CameraLatchWrite(latch::kControl, 0);
  // TickNow is read after the latch write, so the wait counts from the cleared control nibble.
  WaitTicks(TickNow(), 3);
}

void CameraPortPause(std::int16_t count) {
  // A negative count would become a huge size_t and keep the port reading almost without end.
  if (count > 0) {
    PortInRepeat(driverState.camera.cameraPort, static_cast<std::size_t>(count));
  }
}

}  // namespace corva
