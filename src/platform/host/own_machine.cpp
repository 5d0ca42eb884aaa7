// The host build's own machine: no device answers.
#include <chrono>

#include "platform_io.h"

namespace corva {

namespace {
class NoDeviceMachine final : public Machine {
 public:
  void Out(std::uint16_t, std::uint8_t) override {}
  std::uint8_t In(std::uint16_t) override { return 0xFF; }
  std::uint32_t Milliseconds() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
};
}  // namespace

Machine& OwnMachine() {
  static NoDeviceMachine machine;
  return machine;
}

}  // namespace corva
