#include "dispatcher.h"

#include <atomic>

#include "camera_port.h"
#include "corvaa32.h"
#include "driver_info.h"
#include "driver_state.h"
#include "handlers.h"
#include "readout_commands.h"

namespace corva {

namespace {

enum Needs : std::uint8_t { kNothing = 0, kParameters = 1, kResults = 2, kBoth = 3 };

using Handler = std::int16_t (*)(void* parameters, void* results);

struct CommandEntry {
  Handler handler;
  std::uint8_t needs;  // records that must not be null
  bool needsLink;
};

std::int16_t Idle(void*, void*) { return ResOk; }

// Indexed by command number; entry 0 stands for every number without a handler.
constexpr CommandEntry kCommands[] = {
    {nullptr, kNothing, true},
    {[](void* p, void*) { return StartExposureCommand(p); }, kParameters, true},
    {[](void* p, void*) { return EndExposureCommand(p); }, kParameters, true},
    {[](void* p, void* r) { return ReadoutLineCommand(p, r, false); }, kBoth, true},
    {[](void* p, void*) { return DumpLinesCommand(p); }, kParameters, true},
    {[](void* p, void*) { return SetCoolingCommand(p); }, kParameters, true},
    {[](void*, void* r) { return CoolingStatusCommand(r); }, kResults, true},
    {[](void* p, void*) { return ActivateRelaysCommand(p); }, kParameters, true},
    {[](void* p, void*) { return PulsesCommand(p); }, kParameters, true},
    {LinkCommand, kParameters, false},
    {GetDriverInfo, kBoth, false},
    {CcdInfoCommand, kBoth, true},
    {QueryStatusCommand, kBoth, true},
    {[](void* p, void*) { return ControlOutputsCommand(p); }, kParameters, true},
    {[](void* p, void* r) { return ReadoutLineCommand(p, r, true); }, kBoth, true},
    {Idle, kNothing, true},
    {ReadOffsetCommand, kBoth, true},
    {Idle, kNothing, false},  // 17 and 18 are answered before any guard
    {Idle, kNothing, false},
    {AuxSendCommand, kBoth, true},
    {[](void*, void* r) { return AuxStatusCommand(r); }, kResults, true},
    {[](void* p, void*) { return AuxPositionCommand(p); }, kParameters, true},
    {[](void* p, void*) { return AuxModeCommand(p); }, kParameters, true},
    {[](void* p, void*) { return PortWriteBytesCommand(p); }, kParameters, false},
    {[](void* p, void*) { return PortWriteByteCommand(p); }, kParameters, false},
    {PortReadBitsCommand, kBoth, false},
    {[](void* p, void*) { return PortShiftOutCommand(p); }, kParameters, false},
    {PortReadWordCommand, kBoth, false},
};
constexpr int kCommandCount = static_cast<int>(sizeof(kCommands) / sizeof(kCommands[0]));

const CommandEntry& EntryFor(int command) {
  return command > 0 && command < kCommandCount ? kCommands[command] : kCommands[0];
}

bool RecordsPresent(std::uint8_t needs, const void* parameters, const void* results) {
  return ((needs & kParameters) == 0 || parameters != nullptr) &&
         ((needs & kResults) == 0 || results != nullptr);
}

}  // namespace

std::int16_t DispatchCameraCommand(std::int32_t commandArgument, void* parameters, void* results) {
  const int command = static_cast<std::int16_t>(commandArgument & 0xFFFF);
  if (command == CmdAccept17 || command == CmdAccept18) {
    return ResOk;
  }
  // Commands from 23 upward need no link; so do numbers without a handler
  // from 28 on, which are refused below.
  if (driverState.camera.linkUp == 0 && command != CmdLink && command != CmdDriverInfo &&
      command < CmdPortWriteBytes) {
    return ResNoCamera;
  }
  std::atomic_ref<std::uint16_t> busy(driverState.camera.busy);
  std::uint16_t idle = 0;
  if (!busy.compare_exchange_strong(idle, 1)) {
    return ResBusy;
  }
  // The caller's records are looked at only by the command that owns the
  // driver: a caller refused for being second hears that it is busy, not
  // that its records are wrong. A refused record still sends nothing.
  const CommandEntry& entry = EntryFor(command);
  if (entry.handler != nullptr && !RecordsPresent(entry.needs, parameters, results)) {
    busy.store(0);
    return ResBadParameter;
  }
  // Nibble 1 into the select latch before every command but the link, which
  // writes it itself once it has chosen its port. While no camera port has
  // been chosen the write is left out: I/O port 0 belongs to another device.
  if (command != CmdLink && driverState.camera.cameraPort != 0) {
    CameraLatchWrite(latch::kSelect, 1);
  }
  const std::int16_t result =
      entry.handler != nullptr ? entry.handler(parameters, results) : std::int16_t{ResBadCommand};
  busy.store(0);
  return result;
}

}  // namespace corva
