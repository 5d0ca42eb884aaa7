#include "scope_port.h"

#include "driver_state.h"
#include "port.h"
#include "timebase.h"

namespace corva {

void ScopeLatchWrite(std::uint8_t group, std::uint8_t nibble) {
  const std::uint16_t port = driverState.scope.scopePort;
  const std::uint8_t low = nibble & 0x0F;
  const unsigned byte = unsigned{group} + low;
  PortOut(port, byte);
  PortOut(port, byte + scope_latch::kStrobe);
  PortOut(port, byte + scope_latch::kStrobe);
  PortOut(port, byte);
  if (group == scope_latch::kControl) {
    driverState.scope.scopeControlShadow = low;
  }
}

std::uint8_t ScopeStatusRead() {
  const unsigned status = PortIn(static_cast<std::uint16_t>(driverState.scope.scopePort + 1)) >> 3;
  return static_cast<std::uint8_t>(status ^ 0x10);
}

std::uint8_t ScopeReady() {
  const unsigned status = ScopeStatusRead();
  const unsigned line =
      (driverState.scope.scopeControlShadow & scope_control::kHandshake) != 0 ? status : ~status;
  return static_cast<std::uint8_t>(line & 0x10);
}

void ScopeSendNibble(std::uint8_t nibble) {
  ScopeLatchWrite(scope_latch::kData, nibble);
  ScopeLatchWrite(
      scope_latch::kControl,
      static_cast<std::uint8_t>(driverState.scope.scopeControlShadow ^ scope_control::kHandshake));
}

std::uint8_t ScopeReceiveNibble(std::uint16_t acknowledge) {
  ScopeLatchWrite(scope_latch::kControl, driverState.scope.scopeControlShadow);
  const std::uint8_t nibble = ScopeStatusRead() & 0x0F;
  if (acknowledge != 0) {
    ScopeLatchWrite(scope_latch::kControl,
                    static_cast<std::uint8_t>(driverState.scope.scopeControlShadow ^
                                              scope_control::kHandshake));
  }
  return nibble;
}

void ScopePortIdle() {
  ScopeLatchWrite(scope_latch::kData, 0);
  ScopeLatchWrite(scope_latch::kControl, scope_control::kSending);
  WaitTicks(TickNow(), 3);
}

void ScopeResetPulse() {
  ScopeLatchWrite(scope_latch::kControl, scope_control::kReset);
  WaitTicks(TickNow(), 9);
  ScopeLatchWrite(scope_latch::kControl, 0);
}

}  // namespace corva
