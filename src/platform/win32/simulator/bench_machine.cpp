// The simulator DLL's own machine: no device answers yet.
#include <windows.h>

#include "platform_io.h"

namespace corva {

namespace {
class NoDeviceMachine final : public Machine {
 public:
  void Out(std::uint16_t, std::uint8_t) override {}
  std::uint8_t In(std::uint16_t) override { return 0xFF; }
  std::uint32_t Milliseconds() override { return GetTickCount(); }
};
}  // namespace

Machine& OwnMachine() {
  static NoDeviceMachine machine;
  return machine;
}

}  // namespace corva
