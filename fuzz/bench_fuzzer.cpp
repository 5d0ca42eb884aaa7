// The entry points against the simulated bench, set up from the fuzzer's
// bytes: a camera head of any kind on 0x378 (and sometimes a second one on
// 0x278), the telescope accessory on 0x3BC, the clock just short of the
// millisecond counter's wrap or anywhere else, and the bench's fault knobs:
// link faults of every kind on any packet, a busy line stuck from the start
// or after any number of A/D words, an absent head, the hold flag, status
// byte, mode bits, accessory count, version, EEPROM bytes, response delays,
// and the accessory's faults and reply lengths.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "corva/sim/bench.h"
#include "corva/sim/scope_accessory.h"
#include "fuzz_caller.h"

namespace {

using corva::fuzz::ByteStream;
using corva::sim::LinkFault;

constexpr int kKinds[] = {corva::sim::kKindCorvaA, corva::sim::kKindCorvaB, corva::sim::kKindLumio,
                          corva::sim::kKindCorvaP, 7};

void SetUpCamera(corva::sim::CameraHead& head, ByteStream& knobs) {
  const std::uint8_t flags = knobs.Byte();
  head.SetHold((flags & 1) != 0);
  head.SetBusyStuck((flags & 0x0E) == 0x0E);
  if ((flags & 0x0E) == 0x0C) {
    head.StickBusyAfterWords(knobs.Word());  // deep into a clear or a line
  }
  if ((flags & 0xF0) == 0xF0) {
    head.SetPresent(false, knobs.Byte());
  }
  if ((flags & 0x10) != 0) {
    head.SetStatusByte(knobs.Byte());
    head.SetModeBits(knobs.Byte());
    head.SetAuxCountReply(knobs.Byte() - 1);
  }
  if ((flags & 0x20) != 0) {
    head.SetFirmwareVersion(knobs.Word());
    head.SetVersionKindCode(knobs.Byte());
  }
  if ((flags & 0x40) != 0) {
    for (int n = knobs.Byte() % 4; n > 0; --n) {
      const std::uint8_t address = knobs.Byte();
      head.SetEepromByte(address, knobs.Byte());
    }
    if ((flags & 0x80) == 0) {
      head.FixEepromChecksum();
    }
  }
  head.SetResponseDelay(1'000 + 1'000 * static_cast<std::uint64_t>(knobs.Byte() % 8));
  // Link faults, each on any packet or on one type, after a few packets.
  for (int n = knobs.Byte() % 4; n > 0; --n) {
    const std::uint8_t kind = knobs.Byte();
    LinkFault fault;
    fault.kind = static_cast<LinkFault::Kind>(kind % 7);
    fault.value = knobs.Byte();
    fault.nibble = static_cast<int>(knobs.Byte() % 24) - 1;
    fault.delayNs = corva::sim::Ticks(knobs.Byte() % 9) + corva::sim::Microseconds(knobs.Byte());
    fault.packetType = (kind & 0x80) != 0 ? knobs.Byte() % 12 : -1;
    fault.skip = knobs.Byte() % 8;
    fault.times = (kind & 0x40) != 0 ? -1 : 1 + knobs.Byte() % 3;
    head.InjectFault(fault);
  }
}

void SetUpScope(corva::sim::ScopeAccessory& scope, ByteStream& knobs) {
  const std::uint8_t flags = knobs.Byte();
  if ((flags & 1) != 0) {
    corva::sim::ScopeFault fault;
    fault.kind = static_cast<corva::sim::ScopeFaultKind>(knobs.Byte() % 9);
    fault.index = knobs.Byte() % 40u;
    fault.value = knobs.Byte();
    fault.delayNanoseconds = corva::sim::Ticks(knobs.Byte() % 9);
    scope.InjectFault(fault);
  }
  if ((flags & 2) != 0) {
    scope.SetNextAnyLength(knobs.Word() % 1200u);
  }
  scope.SetResponseDelay(1'000 + 1'000 * static_cast<std::uint64_t>(flags >> 4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corva::fuzz::SplitInput input = corva::fuzz::Split(data, size);
  ByteStream& knobs = input.device;
  corva::fuzz::ResetDriver();

  corva::sim::Bench bench;
  const std::uint8_t setup = knobs.Byte();
  corva::sim::CameraHead& head = bench.AddCamera(0x378, kKinds[setup % 5]);
  SetUpCamera(head, knobs);
  if ((setup & 0x80) != 0) {
    SetUpCamera(bench.AddCamera(0x278, kKinds[(setup >> 3) % 5]), knobs);
  }
  corva::sim::ScopeAccessory scope(bench.Clock());
  bench.Attach(0x3BC, scope);
  SetUpScope(scope, knobs);
  // Often just short of the 32-bit wrap of the millisecond counter.
  const std::uint8_t when = knobs.Byte();
  bench.SetMilliseconds((when & 1) != 0 ? 0xFFFFFFFFu - 55u * knobs.Byte() : knobs.Long());
  // Access times of 1 to 20 us: the longer ones make the converter's busy
  // line clear by the first read and the driver's delays take fewer reads.
  constexpr std::uint64_t kAccessTimes[] = {1'000, 2'000, 5'000, 20'000};
  bench.SetAccessTime(kAccessTimes[when >> 6]);

  corva::Machine* previous = corva::UseMachine(&bench);
  corva::fuzz::CallLimits limits;
  limits.shortExposures = true;
  corva::fuzz::MakeCalls(
      input.calls, 16, [&bench] { return bench.AccessCount(); }, limits);
  corva::UseMachine(previous);
  return 0;
}
