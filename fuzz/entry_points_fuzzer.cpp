// The entry points against a machine made of the fuzzer's bytes: every port
// read and every step of the millisecond counter comes from the input, the
// counter starting where the input says (the 32-bit wrap included). When the
// bytes run out the machine goes on as a dead port would: the timer counts,
// the counter steps 7 ms a read, and every other read gives the input's
// first byte.
#include <cstddef>
#include <cstdint>

#include "corva/machine.h"
#include "fuzz_caller.h"

namespace {

using corva::fuzz::ByteStream;

class ByteMachine final : public corva::Machine {
 public:
  void Start(ByteStream bytes) {
    bytes_ = bytes;
    accesses_ = 0;
    timer_ = 0xFFFF;
    highByte_ = false;
    idle_ = bytes_.Byte();
    // Often just short of the wrap, so that waits and time-outs span it.
    const std::uint8_t where = bytes_.Byte();
    milliseconds_ = (where & 1) != 0 ? 0xFFFFFFFFu - 55u * bytes_.Byte() : bytes_.Long();
  }

  void Out(std::uint16_t port, std::uint8_t) override {
    ++accesses_;
    if (port == 0x43) {
      highByte_ = false;  // a control word restarts the byte sequence
    }
  }

  std::uint8_t In(std::uint16_t port) override {
    ++accesses_;
    if (!bytes_.Empty()) {
      return bytes_.Byte();
    }
    if (port == 0x42) {
      // Channel 2 counting down, read low byte then high byte.
      timer_ = static_cast<std::uint16_t>(timer_ - 0x135);
      highByte_ = !highByte_;
      return static_cast<std::uint8_t>(highByte_ ? timer_ & 0xFF : timer_ >> 8);
    }
    return idle_;
  }

  std::uint32_t Milliseconds() override {
    std::uint32_t step = 7;
    if (!bytes_.Empty()) {
      const std::uint8_t b = bytes_.Byte();
      // Mostly small steps; a few leaps of up to 2^32 - 2^28 (the counter
      // seen running backwards, which only its wrap may do).
      step = b < 0xF0 ? b : std::uint32_t{b - 0xEFu} << 28;
    }
    milliseconds_ += step;
    return milliseconds_;
  }

  std::uint64_t Accesses() const { return accesses_; }

 private:
  ByteStream bytes_;
  std::uint64_t accesses_ = 0;
  std::uint16_t timer_ = 0xFFFF;
  bool highByte_ = false;
  std::uint8_t idle_ = 0xFF;
  std::uint32_t milliseconds_ = 0;
};

ByteMachine machine;

}  // namespace

CORVA_FUZZ_MACHINE_TARGET(machine, 24)
