/*
 * Simulates a converter behind a recorded port and describes the port traffic a readout should
 * cause. ScriptedConverter works out pulses and the selected nibble from the machine's log of
 * writes, then answers status reads from `words`. Traffic builds the expected accesses from small
 * chained steps, and SameTraffic compares them with the log, ignoring the values read.
 */
#include "readout_traffic.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "driver_state.h"

namespace corva::test {

ScriptedConverter::ScriptedConverter(RecordingMachine& machine, std::uint16_t port)
    : machine_(machine), port_(port) {
  machine_.reader = [this](std::uint16_t p) { return Read(p); };
}

void ScriptedConverter::Sync() {
  if (seen_ > machine_.log.size()) {
    seen_ = 0;  // the test cleared the log
  }
  // The cursor persists between calls, so each logged write is counted once however often Sync
  // runs.
  for (; seen_ < machine_.log.size(); ++seen_) {
    const PortAccess& access = machine_.log[seen_];
    if (access.kind != PortAccess::kOut || access.port != port_) {
      continue;
    }
    // A pixel pulse strobes control nibble 8 (12 on the tracking CCD) for two
    // writes: count the first of them.
    const bool strobed = access.value == 0xB8 || access.value == 0xBC;
    // Comparing with the previous write makes 0x38, 0xB8, 0xB8, 0x38 one pulse. The later 0xB0
    // strobe of the same pulse is not counted.
    if (strobed && previousData_ != access.value) {
      ++pulses_;
    }
    previousData_ = access.value;
    lastData_ = access.value;
  }
}

int ScriptedConverter::Pulses() {
  Sync();
  return pulses_;
}

std::uint8_t ScriptedConverter::Read(std::uint16_t port) {
  if (port != port_ + 1) {
    return 0xFF;
  }
  // The select byte and pulse count must be current before the answer is formed, since the driver
  // writes the select just before it reads.
  Sync();
  if (onStatusRead) {
    // The hook runs before the word is picked, so a change it makes to `words`, `fill` or
    // `busyReads` already affects this read.
    onStatusRead();
  }
  const std::uint8_t select = lastData_;
  const auto index = static_cast<std::size_t>(wordsRead_);
  const std::uint16_t word = index < words.size() ? words[index] : fill;
  // Bits 4 and 5 of the select choose the nibble, lowest first. For the word 0x1234, select 0x20
  // shifts by 8 and yields 2, returned as 0x17 when not busy.
  const unsigned nibble = (word >> (4 * ((select >> 4) & 3))) & 0x0Fu;
  bool busy = stuckAfterPulses >= 0 && pulses_ >= stuckAfterPulses;
  // Only reads with select 0x00 use up `busyReads`; a negative `stuckAfterPulses` turns the
  // permanent busy state off.
  if (select == 0x00 && busyReads > 0) {
    --busyReads;
    busy = true;
  }
  // Select 0x30 fetches the top nibble and moves on to the next word, so it has to come last of
  // the four.
  if (select == 0x30) {
    ++wordsRead_;
  }
  return static_cast<std::uint8_t>((busy ? 0x80u : 0u) | (nibble << 3) | 0x07u);
}

ReadoutTest::ReadoutTest(std::uint16_t port) : converter(machine, port) {
  driverState.camera.cameraPort = port;
}

Traffic& Traffic::Out(std::uint8_t value) {
  accesses_.push_back({PortAccess::kOut, port_, value});
  return *this;
}

Traffic& Traffic::StatusRead(std::uint8_t select) {
  Out(select);
  // Read values are recorded as 0 to match what Blanked leaves in the log.
  accesses_.push_back({PortAccess::kIn, static_cast<std::uint16_t>(port_ + 1), 0});
  return *this;
}

// Sets a nibble, strobes it with bit 7 for two writes, then drops the strobe: group 0x10 with
// nibble 9 gives 0x19, 0x99, 0x99, 0x19.
Traffic& Traffic::Latch(std::uint8_t group, std::uint8_t nibble) {
  const auto b = static_cast<std::uint8_t>(group + nibble);
  const auto strobed = static_cast<std::uint8_t>(b | 0x80);
  return Out(b).Out(strobed).Out(strobed).Out(b);
}

Traffic& Traffic::Pulse() {
  // These are the bytes of Latch(0x30, 8) followed by Latch(0x30, 0); TrackingPulse does the same
  // with nibbles 12 and 4.
  static constexpr std::uint8_t kBytes[] = {0x38, 0xB8, 0xB8, 0x38, 0x30, 0xB0, 0xB0, 0x30};
  for (const std::uint8_t b : kBytes) {
    Out(b);
  }
  return *this;
}

Traffic& Traffic::TrackingPulse() {
  static constexpr std::uint8_t kBytes[] = {0x3C, 0xBC, 0xBC, 0x3C, 0x34, 0xB4, 0xB4, 0x34};
  for (const std::uint8_t b : kBytes) {
    Out(b);
  }
  return *this;
}

Traffic& Traffic::Wait(int reads) {
  for (int i = 0; i < reads; ++i) {
    StatusRead(0x00);
  }
  return *this;
}

Traffic& Traffic::AdRead() {
  return StatusRead(0x00).StatusRead(0x10).StatusRead(0x20).StatusRead(0x30);
}

Traffic& Traffic::Pause(int reads) {
  for (int i = 0; i < reads; ++i) {
    // A pause reads the data port itself, with no select written first, unlike a status read.
    accesses_.push_back({PortAccess::kIn, port_, 0});
  }
  return *this;
}

Traffic& Traffic::PulsesWaited(int count) {
  for (int i = 0; i < count; ++i) {
    Pulse().Wait();
  }
  return *this;
}

Traffic& Traffic::TrackingPulsesWaited(int count) {
  for (int i = 0; i < count; ++i) {
    TrackingPulse().Wait();
  }
  return *this;
}

Traffic& Traffic::Samples(int count) {
  for (int i = 0; i < count; ++i) {
    // The wait comes before the pulse here, whereas PulsesWaited waits after it; the order matters
    // because SameTraffic compares access by access.
    Wait().Pulse().AdRead();
  }
  return *this;
}

Traffic& Traffic::TrackingSamples(int count) {
  for (int i = 0; i < count; ++i) {
    Wait().TrackingPulse().AdRead();
  }
  return *this;
}

Traffic& Traffic::RowShift() {
  return Latch(0x10, 9)
      .Pause()
      .Latch(0x10, 10)
      .Pause()
      .Latch(0x10, 9)
      .Pause()
      .Latch(0x10, 8)
      .Pause();
}

Traffic& Traffic::TrackingRowTransfer(int rows) {
  Latch(0x30, 4).Latch(0x00, 10).Latch(0x30, 4).Latch(0x00, 2).Latch(0x00, 10).Latch(0x00, 11);
  // Each row adds the pair 15, 14; with no rows only the surrounding latches remain.
  for (int row = 0; row < rows; ++row) {
    Latch(0x00, 15).Latch(0x00, 14);
  }
  return Latch(0x00, 10).Latch(0x00, 0);
}

Traffic& Traffic::ClockImaging(int n, int binCode) {
  static constexpr std::uint8_t kCodes[3] = {0, 4, 12};
  // Tens are clocked under nibble 8 and the remainder under the bin code: n = 23 gives two pulses,
  // then three. A zero or negative n leaves only the latches. `binCode` must be 0 to 2, as it
  // indexes kCodes.
  Latch(0x30, 0).Latch(0x00, 8).PulsesWaited(n / 10).Latch(0x00, kCodes[binCode]);
  return PulsesWaited(n > 0 ? n % 10 : 0);
}

Traffic& Traffic::ClockTracking(int n) {
  Latch(0x30, 4).Latch(0x00, 8).TrackingPulsesWaited(n / 10).Latch(0x00, 0);
  return TrackingPulsesWaited(n > 0 ? n % 10 : 0);
}

Traffic& Traffic::ClockSingle(int n) {
  // Same split into tens and remainder, but with nibble 1 for the tens and no latch in group 0x30.
  Latch(0x00, 1).PulsesWaited(n / 10).Latch(0x00, 0);
  return PulsesWaited(n > 0 ? n % 10 : 0);
}

Traffic& Traffic::PulseTracking(int n) { return Latch(0x00, 0).TrackingPulsesWaited(n); }

Traffic& Traffic::PulseSingle(int n) { return Latch(0x00, 0).PulsesWaited(n); }

Traffic& Traffic::Then(const Traffic& more) {
  accesses_.insert(accesses_.end(), more.accesses_.begin(), more.accesses_.end());
  return *this;
}

std::vector<PortAccess> Blanked(const std::vector<PortAccess>& log) {
  std::vector<PortAccess> blanked = log;
  for (PortAccess& access : blanked) {
    if (access.kind == PortAccess::kIn) {
      access.value = 0;
    }
  }
  return blanked;
}

namespace {
std::string Describe(const PortAccess& a) {
  std::ostringstream text;
  text << (a.kind == PortAccess::kOut ? "out " : "in ") << std::hex << "0x" << a.port;
  if (a.kind == PortAccess::kOut) {
    // The conversion to unsigned makes the stream print a number; a uint8_t would print as a
    // character.
    text << " <- 0x" << unsigned{a.value};
  }
  return text.str();
}
}  // namespace

::testing::AssertionResult SameTraffic(const std::vector<PortAccess>& log,
                                       const Traffic& expected) {
  const std::vector<PortAccess> actual = Blanked(log);
  const std::vector<PortAccess>& wanted = expected.Accesses();
  // The shared prefix is compared before the lengths, so a missing or extra access is reported
  // where the sequences first differ rather than as a bare count.
  const std::size_t common = std::min(actual.size(), wanted.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (!(actual[i] == wanted[i])) {
      return ::testing::AssertionFailure() << "access " << i << " is " << Describe(actual[i])
                                           << ", expected " << Describe(wanted[i]);
    }
  }
  if (actual.size() != wanted.size()) {
    return ::testing::AssertionFailure()
           << actual.size() << " accesses, expected " << wanted.size();
  }
  return ::testing::AssertionSuccess();
}

void PrintWords(std::ostream* os, const char* label, const std::vector<std::uint16_t>& words,
                bool subtract, std::uint16_t subtrahend) {
  *os << label;
  for (const std::uint16_t word : words) {
    *os << " " << word;
  }
  if (subtract) {
    *os << ", subtrahend " << subtrahend;
  }
}

std::size_t CountWrites(const RecordingMachine& machine, std::uint16_t port, std::uint8_t value) {
  const std::vector<std::uint8_t> writes = machine.Writes(port);
  // Every write counts, so a single latch adds 2 for its strobed byte.
  return static_cast<std::size_t>(std::count(writes.begin(), writes.end(), value));
}

}  // namespace corva::test
