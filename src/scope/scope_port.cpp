/*
 * Drives the accessory's port through a ParallelPort that each call builds afresh from
 * driverState.scope, so the control bits carry over from one call to the next in
 * scopeControlShadow.
 */
#include "scope_port.h"

#include "driver_state.h"
#include "parallel_port.h"
#include "timebase.h"

namespace corva {

namespace {

CORVA_PORT_INLINE ParallelPort ScopeParallelPort() {
  return ParallelPort(driverState.scope.scopePort, driverState.scope.scopeControlShadow);
}

}  // namespace

void ScopeLatchWrite(std::uint8_t group, std::uint8_t nibble) {
  ScopeParallelPort().LatchWrite(group, nibble & 0x0F);
}

std::uint8_t ScopeStatusRead() {
  return static_cast<std::uint8_t>(ScopeParallelPort().StatusBits() ^ kHandshakeLine);
}

std::uint8_t ScopeReady() { return ScopeParallelPort().LineMatches(ScopeStatusRead()); }

void ScopeSendNibble(std::uint8_t nibble) {
  ScopeParallelPort().SendNibble(static_cast<std::uint8_t>(nibble & 0x0F));
}

std::uint8_t ScopeReceiveNibble(std::uint16_t acknowledge) {
  return ScopeParallelPort().ReceiveNibble(driverState.scope.scopeControlShadow, ScopeStatusRead,
                                           acknowledge);
}

void ScopePortIdle() {
  ScopeLatchWrite(scope_latch::kData, 0);
  // Writes the whole nibble, so the handshake bit goes to 0 too and the next nibble sent toggles
  // it to 1.
  ScopeLatchWrite(scope_latch::kControl, scope_control::kSending);
  WaitTicks(TickNow(), 3);
}

void ScopeResetPulse() {
  ScopeLatchWrite(scope_latch::kControl, scope_control::kReset);
  WaitTicks(TickNow(), 9);
  // Ends the pulse with kSending clear as well; ScopePortIdle raises it again.
  ScopeLatchWrite(scope_latch::kControl, 0);
}

}  // namespace corva
