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
  RelayParams relays;
  std::memcpy(&relays, parameters, sizeof relays);
  // Times above 255 go out in units of 16; the caller's record shows them so.
  RelayPacket packet{};
  for (const std::uint16_t time : relays.relayTimes) {
    if (time > 255) {
      packet.scaled = 1;
    }
  }
  bool running = false;
  for (int i = 0; i < 4; ++i) {
    packet.relayTimes[i] = packet.scaled != 0
                               ? static_cast<std::uint16_t>(relays.relayTimes[i] >> 4)
                               : relays.relayTimes[i];
    running = running || packet.relayTimes[i] != 0;
  }
  if (packet.scaled != 0) {
    std::memcpy(parameters, packet.relayTimes, sizeof packet.relayTimes);
  }
  const std::int16_t sent =
      CameraTransaction(PktRelays, driverState.camera.cameraKind, &packet, nullptr);
  // The speaker marks a relay that the camera has taken and runs.
  if (sent == ResOk && running) {
    Beep();
  }
  return sent;
}

std::int16_t PulsesCommand(void* parameters) {
  PulseParams pulses;
  std::memcpy(&pulses, parameters, sizeof pulses);
  // The camera's pulse takes 9 counts longer than asked: the width is sent
  // corrected, and the caller's record shows it so.
  if (pulses.pulseWidth != 0) {
    pulses.pulseWidth =
        static_cast<std::uint16_t>(pulses.pulseWidth <= 9 ? 1 : pulses.pulseWidth - 9);
    std::memcpy(parameters, &pulses, sizeof pulses);
  }
  return CameraTransaction(PktPulses, driverState.camera.cameraKind, &pulses, nullptr);
}

std::int16_t ControlOutputsCommand(void* parameters) {
  OutputsParams outputs;
  std::memcpy(&outputs, parameters, sizeof outputs);
  const std::int16_t sent =
      CameraTransaction(PktControlOutputs, driverState.camera.cameraKind, &outputs, nullptr);
  if (sent != ResOk) {
    return sent;
  }
  driverState.exposure.outputs = outputs;
  if (driverState.exposure.outputs.shutter == kShutterSettling) {
    WaitTicks(TickNow(), kShutterSettlingTicks);
  }
  return ResOk;
}

}  // namespace corva
