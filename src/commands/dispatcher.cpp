#include "dispatcher.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <iterator>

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
  std::int16_t command;
  Handler handler;
  std::uint8_t needs;  // records that must not be null
  bool needsLink;
};

// Handlers that take one of the caller's records, seen with both.
template <std::int16_t (*handler)(void*)>
std::int16_t WithParameters(void* parameters, void*) {
  return handler(parameters);
}
template <std::int16_t (*handler)(void*)>
std::int16_t WithResults(void*, void* results) {
  return handler(results);
}
template <bool subtract>
std::int16_t ReadoutLine(void* parameters, void* results) {
  return ReadoutLineCommand(parameters, results, subtract);
}
std::int16_t Idle(void*, void*) { return ResOk; }

// One row per command number. Where the handlers live:
//   commands/exposure.cpp          1, 2, 12
//   readout/readout_commands.cpp   3, 4, 14, 16
//   commands/cooling_outputs.cpp   5 to 8, 13
//   commands/link.cpp              9
//   state/driver_info.cpp          10 (the telescope dispatcher's 82 too)
//   commands/ccd_info.cpp          11
//   commands/aux_messages.cpp      19 to 22
//   commands/raw_ports.cpp         23 to 27
constexpr CommandEntry kCommandRows[] = {
    {CmdStartExposure, WithParameters<StartExposureCommand>, kParameters, true},
    {CmdEndExposure, WithParameters<EndExposureCommand>, kParameters, true},
    {CmdReadoutLine, ReadoutLine<false>, kBoth, true},
    {CmdDumpLines, WithParameters<DumpLinesCommand>, kParameters, true},
    {CmdSetCooling, WithParameters<SetCoolingCommand>, kParameters, true},
    {CmdCoolingStatus, WithResults<CoolingStatusCommand>, kResults, true},
    {CmdActivateRelays, WithParameters<ActivateRelaysCommand>, kParameters, true},
    {CmdPulses, WithParameters<PulsesCommand>, kParameters, true},
    {CmdLink, LinkCommand, kParameters, false},
    {CmdDriverInfo, GetDriverInfo, kBoth, false},
    {CmdCcdInfo, CcdInfoCommand, kBoth, true},
    {CmdQueryStatus, QueryStatusCommand, kBoth, true},
    {CmdControlOutputs, WithParameters<ControlOutputsCommand>, kParameters, true},
    {CmdReadoutSubtract, ReadoutLine<true>, kBoth, true},
    {CmdIdle, Idle, kNothing, true},
    {CmdReadOffset, ReadOffsetCommand, kBoth, true},
    {CmdAccept17, Idle, kNothing, false},  // 17 and 18 are answered before any guard
    {CmdAccept18, Idle, kNothing, false},
    {CmdAuxSend, AuxSendCommand, kBoth, true},
    {CmdAuxStatus, WithResults<AuxStatusCommand>, kResults, true},
    {CmdAuxPosition, WithParameters<AuxPositionCommand>, kParameters, true},
    {CmdAuxMode, WithParameters<AuxModeCommand>, kParameters, true},
    {CmdPortWriteBytes, WithParameters<PortWriteBytesCommand>, kParameters, false},
    {CmdPortWriteByte, WithParameters<PortWriteByteCommand>, kParameters, false},
    {CmdPortReadBits, PortReadBitsCommand, kBoth, false},
    {CmdPortShiftOut, WithParameters<PortShiftOutCommand>, kParameters, false},
    {CmdPortReadWord, PortReadWordCommand, kBoth, false},
};

// The table indexed by command number; entry 0 stands for every number
// without a handler.
constexpr int kCommandCount = CmdPortReadWord + 1;
constexpr std::array<CommandEntry, kCommandCount> kCommands = [] {
  std::array<CommandEntry, kCommandCount> table{};
  table[0] = {0, nullptr, kNothing, true};
  for (const CommandEntry& row : kCommandRows) {
    table[static_cast<std::size_t>(row.command)] = row;
  }
  return table;
}();

// Every number from 1 to 27 has exactly one row, in its own place.
constexpr bool EveryCommandInItsPlace() {
  for (int command = 1; command < kCommandCount; ++command) {
    if (kCommands[static_cast<std::size_t>(command)].command != command) {
      return false;
    }
  }
  return true;
}
static_assert(std::size(kCommandRows) == kCommandCount - 1);
static_assert(EveryCommandInItsPlace());

const CommandEntry& EntryFor(int command) {
  return command > 0 && command < kCommandCount ? kCommands[static_cast<std::size_t>(command)]
                                                : kCommands[0];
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
