// The hostile caller that every fuzz target shares: it decodes calls of the
// command entry points from the fuzzer's bytes, makes them with records on
// the heap of exactly the size corvaa32.h gives them (so that a read or write
// one byte past a record is an AddressSanitizer report), and checks what each
// call did beyond what the sanitizers see:
// - the result is one the command can return, and the NR entry points
//   return it plus 1000 (0 stays 0);
// - `busy` is 0 once the call is over;
// - records the command must leave alone are as the caller left them, and
//   records it fills on failure hold what it must fill in;
// - a call refused before it runs (commands 17, 18, 80, 81, the link and
//   busy guards, missing records) touches no port.
// A broken check prints what was called and aborts, which libFuzzer reports
// as a crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "corva/machine.h"

namespace corva::fuzz {

// The fuzzer's bytes, read front to back; past the end every read gives 0.
class ByteStream {
 public:
  ByteStream() = default;
  ByteStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ >= size_; }
  std::size_t Remaining() const { return size_ - at_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : std::uint8_t{0}; }
  std::uint16_t Word() {
    const unsigned low = Byte();
    return static_cast<std::uint16_t>(low | unsigned{Byte()} << 8);
  }
  std::uint32_t Long() {
    const std::uint32_t low = Word();
    return low | std::uint32_t{Word()} << 16;
  }
  void Fill(void* to, std::size_t count);

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t at_ = 0;
};

// An input in two parts: the calls, and the bytes the machine or the device
// behind it takes its choices from. The first two bytes give the length of
// the calls.
struct SplitInput {
  ByteStream calls;
  ByteStream device;
};
SplitInput Split(const std::uint8_t* data, std::size_t size);

// What the machine has seen so far: port accesses (reads and writes).
using AccessCount = std::function<std::uint64_t()>;

// Puts the driver back to its state at load, so that every input runs alone.
void ResetDriver();

// What a target keeps small in the records, beyond the loop counts that
// every target folds (dump lines, line lengths).
struct CallLimits {
  // Exposure times of at most a hundredth of a second: on the bench every
  // row transfer while a CCD exposes integrates its whole image.
  bool shortExposures = false;
};

// Up to `most` calls decoded from `calls`, until its bytes run out.
void MakeCalls(ByteStream& calls, int most, const AccessCount& accesses,
               const CallLimits& limits = {});

// One input against a machine that takes its choices from the device bytes
// (Start) and counts its port accesses (Accesses): the driver from its state
// at load, then up to `most` calls.
template <typename DeviceMachine>
void RunInput(DeviceMachine& machine, const std::uint8_t* data, std::size_t size, int most) {
  SplitInput input = Split(data, size);
  ResetDriver();
  machine.Start(input.device);
  MakeCalls(input.calls, most, [&machine] { return machine.Accesses(); });
}

// The two functions libFuzzer calls, for a target whose one machine stands in
// for the PC through the whole run.
#define CORVA_FUZZ_MACHINE_TARGET(machine, most)                                      \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                \
    corva::UseMachine(&(machine));                                                    \
    return 0;                                                                         \
  }                                                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    corva::fuzz::RunInput(machine, data, size, most);                                 \
    return 0;                                                                         \
  }

// The telescope commands that go to the accessory: how many payload bytes
// they take from the parameter record and what answer they expect.
inline constexpr int kScopeAck = -2;       // one acknowledgement byte
inline constexpr int kScopeAny = -1;       // a reply packet of any length
inline constexpr int kScopeRefused = -3;   // not a command of the accessory
inline constexpr int kScopeVariable = -1;  // payload: prefix and counted bytes (17, 23, 49, 64)
struct ScopeRow {
  int payload;  // bytes, or kScopeVariable
  int reply;    // data bytes of the reply packet, kScopeAck, kScopeAny or kScopeRefused
};
ScopeRow ScopeRowFor(int command);

}  // namespace corva::fuzz
