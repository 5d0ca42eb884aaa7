/*
 * Keeps port writes and reads in one ordered log, which the per-port queries filter afterwards,
 * and resets the driver state at both ends of a machine's installation.
 */
#include "recording_machine.h"

#include <algorithm>

#include "driver_state.h"

namespace corva::test {

void RecordingMachine::Out(std::uint16_t port, std::uint8_t value) {
  log.push_back({PortAccess::kOut, port, value});
}

std::uint8_t RecordingMachine::In(std::uint16_t port) {
  // The reader runs before this read is logged, so a script that scans the log sees only earlier
  // accesses.
  const std::uint8_t value = reader ? reader(port) : std::uint8_t{0xFF};
  log.push_back({PortAccess::kIn, port, value});
  return value;
}

std::uint32_t RecordingMachine::Milliseconds() {
  // From 0 with step 5, successive calls give 0, 5, 10, so polling alone moves time on.
  const std::uint32_t now = milliseconds;
  milliseconds += millisecondStep;
  return now;
}

std::vector<std::uint8_t> RecordingMachine::Writes(std::uint16_t port) const {
  std::vector<std::uint8_t> bytes;
  for (const PortAccess& access : log) {
    if (access.kind == PortAccess::kOut && access.port == port) {
      bytes.push_back(access.value);
    }
  }
  return bytes;
}

std::size_t RecordingMachine::Reads(std::uint16_t port) const {
  return static_cast<std::size_t>(std::count_if(
      log.begin(), log.end(),
      [port](const PortAccess& a) { return a.kind == PortAccess::kIn && a.port == port; }));
}

UsingMachine::UsingMachine(Machine& machine) : previous_(UseMachine(&machine)) {
  ResetDriverState();
}

UsingMachine::~UsingMachine() {
  // Nested installations must end in reverse order, or a stale machine is put back.
  UseMachine(previous_);
  ResetDriverState();
}

}  // namespace corva::test
