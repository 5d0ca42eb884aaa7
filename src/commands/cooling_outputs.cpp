// Cooling regulation, the relay and pulse outputs, and the fan, shutter and
// LED: one or two exchanges with the camera each.
#include <cstring>

#include "camera_link.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "handlers.h"
#include "timebase.h"

namespace corva {

namespace {

// The shutter word that closes the shutter takes about three seconds to
// settle before anything else may run.
constexpr std::uint16_t kShutterSettling = 3;
constexpr std::uint32_t kShutterSettlingTicks = 54;

// The drive to start from when the setpoint moves: it grows with how far the
// new setpoint lies above the CCD's present reading. Far enough below, the
// cooler starts off instead of wrapping round to full drive.
std::uint16_t CoolerPreset(std::uint16_t setpoint, std::uint16_t readingB) {
  const int offset = (int{setpoint} - int{readingB}) * 3 + 3312;
  if (offset < 0) {
    return 0;
  }
  const unsigned doubled = static_cast<unsigned>(offset * 2) & 0xFFFF;
  return static_cast<std::uint16_t>((doubled + 16) >> 5);
}

}  // namespace

std::int16_t SetCoolingCommand(void* parameters) {
  CoolingParams request;
  std::memcpy(&request, parameters, sizeof request);
  if (request.coolingMode > 2) {
    return ResBadParameter;
  }
  CoolingStatus status{};
  const std::int16_t asked =
      CameraTransaction(PktCoolingStatus, driverState.camera.cameraKind, nullptr, &status);
  if (asked != ResOk) {
    return asked;
  }
  // The camera keeps the setpoint to 16 counts: the same setpoint keeps the
  // present drive.
  const bool sameSetpoint = (request.setpoint >> 4) == (status.setpoint >> 4);
  CoolingRecord cooling;
  cooling.coolingMode = request.coolingMode;
  cooling.setpoint = request.setpoint;
  cooling.power = sameSetpoint ? status.power : CoolerPreset(request.setpoint, status.readingB);
  return CameraTransaction(PktSetCooling, driverState.camera.cameraKind, &cooling, nullptr);
}

std::int16_t CoolingStatusCommand(void* results) {
  std::memset(results, 0, sizeof(CoolingStatus));
  return CameraTransaction(PktCoolingStatus, driverState.camera.cameraKind, nullptr, results);
}

std::int16_t ActivateRelaysCommand(void* parameters) {
  return CameraTransaction(PktRelays, driverState.camera.cameraKind, parameters, nullptr);
}

std::int16_t PulsesCommand(void* parameters) {
  return CameraTransaction(PktPulses, driverState.camera.cameraKind, parameters, nullptr);
}

std::int16_t ControlOutputsCommand(void* parameters) {
  const std::int16_t sent =
      CameraTransaction(PktControlOutputs, driverState.camera.cameraKind, parameters, nullptr);
  if (sent != ResOk) {
    return sent;
  }
  std::memcpy(&driverState.exposure.outputs, parameters, sizeof driverState.exposure.outputs);
  if (driverState.exposure.outputs.shutter == kShutterSettling) {
    WaitTicks(TickNow(), kShutterSettlingTicks);
  }
  return ResOk;
}

}  // namespace corva
