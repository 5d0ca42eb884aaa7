// Messages to an accessory on the camera: the camera passes the bytes of a
// PktAuxBytes packet on and reports how many it took.
#include <cstddef>
#include <cstring>

#include "camera_link.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "handlers.h"

namespace corva {

// The count word and the message bytes form the auxiliary bytes record as
// the packet encoder reads it.
static_assert(offsetof(AuxRecord, auxMessage) == sizeof(std::uint16_t));

namespace {

constexpr std::uint16_t kMostAuxBytes = 255;  // what the packet's count byte carries
constexpr std::uint8_t kMessageStart = 0xA5;
constexpr std::uint8_t kMessageAddress = 0x10;
constexpr std::uint8_t kPositionCommand = 1;
constexpr std::uint8_t kModeCommand = 2;

// The accessory's own check: the low 8 bits of the sum of every byte before it.
std::uint8_t AuxChecksum() {
  unsigned sum = 0;
  for (int i = 0; i + 1 < driverState.exposure.aux.auxLength; ++i) {
    sum += driverState.exposure.aux.auxMessage[i];
  }
  return static_cast<std::uint8_t>(sum & 0xFF);
}

// Hands the built message over and insists that the camera took all of it.
std::int16_t SendBuiltMessage() {
  std::uint16_t taken = 0;
  const std::int16_t sent = CameraTransaction(PktAuxBytes, driverState.camera.cameraKind,
                                              &driverState.exposure.aux, &taken);
  if (sent != ResOk) {
    return sent;
  }
  return taken == driverState.exposure.aux.auxLength ? std::int16_t{ResOk}
                                                     : std::int16_t{ResAuxMismatch};
}

// The head of an accessory message of `length` bytes: start, address, the
// count of the command byte and its data, the command byte.
std::uint8_t* BeginMessage(std::uint16_t length, std::uint8_t command) {
  std::uint8_t* message = driverState.exposure.aux.auxMessage;
  driverState.exposure.aux.auxLength = length;
  message[0] = kMessageStart;
  message[1] = kMessageAddress;
  message[2] = static_cast<std::uint8_t>(length - 4);
  message[3] = command;
  return message;
}

}  // namespace

std::int16_t AuxSendCommand(void* parameters, void* results) {
  std::uint16_t count = 0;
  std::memcpy(&count, parameters, sizeof count);
  if (count > kMostAuxBytes) {
    return ResBadParameter;
  }
  return CameraTransaction(PktAuxBytes, driverState.camera.cameraKind, parameters, results);
}

std::int16_t AuxStatusCommand(void* results) {
  StatusReply status{};
  const std::int16_t asked =
      CameraTransaction(PktStatus, driverState.camera.cameraKind, nullptr, &status);
  if (asked != ResOk) {
    return asked;
  }
  const AuxStatusResult hold{status.holdFlag};
  std::memcpy(results, &hold, sizeof hold);
  return ResOk;
}

std::int16_t AuxPositionCommand(void* parameters) {
  AuxPositionParams position;
  std::memcpy(&position, parameters, sizeof position);
  std::uint8_t* message = BeginMessage(9, kPositionCommand);
  message[4] = static_cast<std::uint8_t>(position.axisA >> 8);
  message[5] = static_cast<std::uint8_t>(position.axisA & 0xFF);
  message[6] = static_cast<std::uint8_t>(position.axisB >> 8);
  message[7] = static_cast<std::uint8_t>(position.axisB & 0xFF);
  message[8] = AuxChecksum();
  return SendBuiltMessage();
}

std::int16_t AuxModeCommand(void* parameters) {
  AuxModeParams mode;
  std::memcpy(&mode, parameters, sizeof mode);
  std::uint8_t* message = BeginMessage(6, kModeCommand);
  constexpr std::uint8_t kModeCodes[] = {3, 4, 2, 1};
  if (mode.auxMode > 3) {
    return ResBadParameter;
  }
  message[4] = kModeCodes[mode.auxMode];
  message[5] = AuxChecksum();
  return SendBuiltMessage();
}

}  // namespace corva
