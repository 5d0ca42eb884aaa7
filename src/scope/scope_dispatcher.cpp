#include "scope_dispatcher.h"

#include <atomic>
#include <cstring>

#include "corvaa32.h"
#include "driver_info.h"
#include "driver_state.h"
#include "parallel_port.h"
#include "scope_packets.h"
#include "scope_port.h"

namespace corva {

namespace {

constexpr std::uint16_t kLinkedWord = 7;

// Records that the commands the dispatcher answers itself cannot do without;
// the accessory's commands are checked by the packet layer.
bool OwnRecordsPresent(int command, const void* parameters, const void* results) {
  switch (command) {
    case ScopeCmdDriverInfo:
      return parameters != nullptr && results != nullptr;
    case ScopeCmdLink:
      return parameters != nullptr;  // a null result pointer is allowed
    default:
      return true;
  }
}

bool IsOwnCommand(int command) {
  return command == ScopeCmdDriverInfo || command == ScopeCmdLink || command == ScopeCmdReset;
}

std::int16_t Exchange(std::int16_t command, void* parameters, void* results) {
  if (driverState.scope.scopePort == 0) {
    return ResNoScope;  // no telescope port has been chosen
  }
  std::uint16_t packetLength = 0;
  std::int16_t result = ScopeEncodePacket(command, parameters, packetLength);
  if (result == ResOk) {
    result = ScopeSendPacket(packetLength);
  }
  if (result == ResOk) {
    result = ScopeReceiveReply(command, results);
  }
  return result;
}

}  // namespace

std::int16_t ScopeLink(void* parameters, void* results) {
  LinkParams params;
  std::memcpy(&params, parameters, sizeof params);
  if (!SelectedPort(params.selector, params.portBase, driverState.scope.scopePort)) {
    return ResBadParameter;
  }
  if (driverState.scope.scopePort == 0) {
    // I/O port 0 belongs to another device of the PC: nothing to probe there.
    driverState.scope.scopeLinkUp = 0;
    return ResNoScope;
  }
  ScopeLatchWrite(scope_latch::kCommand, 0);
  ScopePortIdle();
  ClearControlRegister(driverState.scope.scopePort);
  driverState.scope.scopeLinkUp = 0;

  std::uint16_t packetLength = 0;
  std::uint8_t probeReply[2];  // command 25 answers with two bytes, not kept
  // The probe takes no parameters: its packet always builds.
  std::int16_t result = ScopeEncodePacket(ScopeCmdProbe, nullptr, packetLength);
  if (result == ResOk) {
    result = ScopeSendPacket(packetLength);
  }
  if (result == ResOk) {
    result = ScopeReceiveReply(ScopeCmdProbe, probeReply);
  }
  if (result != ResOk) {
    return ResNoScope;
  }
  driverState.scope.scopeLinkUp = 1;
  if (results != nullptr) {
    const ScopeLinkResult linked = {kLinkedWord};
    std::memcpy(results, &linked, sizeof linked);
  }
  return ResOk;
}

std::int16_t DispatchScopeCommand(std::int32_t commandArgument, void* parameters, void* results) {
  const auto command = static_cast<std::int16_t>(commandArgument & 0xFFFF);
  if (command == ScopeCmdAccept80 || command == ScopeCmdAccept81) {
    return ResOk;
  }
  if (driverState.scope.scopeLinkUp == 0 && command != ScopeCmdRaw &&
      command != ScopeCmdDriverInfo && command != ScopeCmdLink) {
    return ResNoScope;
  }
  // The camera dispatcher's flag: a camera command of this process is running.
  if (std::atomic_ref<std::uint16_t>(driverState.camera.busy).load() != 0) {
    return ResBusy;
  }
  // Only then the caller's records, still before anything reaches the port.
  const bool recordsPresent = IsOwnCommand(command)
                                  ? OwnRecordsPresent(command, parameters, results)
                                  : ScopeCheckRequest(command, parameters, results) == ResOk;
  if (!recordsPresent) {
    return ResBadParameter;
  }
  // Nibble 0 in the command latch for the length of the command, once the
  // link is up; nibble 1 afterwards. While no port has been chosen nothing
  // is written: I/O port 0 belongs to another device.
  if (driverState.scope.scopeLinkUp != 0 && driverState.scope.scopePort != 0) {
    ScopeLatchWrite(scope_latch::kCommand, 0);
  }
  std::int16_t result;
  switch (command) {
    case ScopeCmdDriverInfo:
      result = GetDriverInfo(parameters, results);
      break;
    case ScopeCmdLink:
      result = ScopeLink(parameters, results);
      break;
    case ScopeCmdReset:
      ScopeResetPulse();
      result = ResOk;
      break;
    default:
      result = Exchange(command, parameters, results);
      break;
  }
  if (driverState.scope.scopePort != 0) {
    ScopeLatchWrite(scope_latch::kCommand, 1);
  }
  return result;
}

}  // namespace corva
