// Helpers for byte-exact tests of the CCD readout engine against a
// RecordingMachine: a converter that answers the busy line and the A/D
// nibbles from a script, and a builder for the port traffic a test expects.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <utility>
#include <vector>

#include "recording_machine.h"
#include "recording_test.h"

namespace corva::test {

// The camera head's converter on the status register: busy on bit 7 (set
// while busy), the nibble of the A/D word that the last select byte (0x00,
// 0x10, 0x20, 0x30) names on bits 3 to 6, and ones on bits 0 to 2, which the
// driver must ignore. A read under select 0x30 finishes a word: the next read
// shows the next word of the script.
class ScriptedConverter {
 public:
  // Installs itself as the machine's reader; the camera hangs on `port`.
  ScriptedConverter(RecordingMachine& machine, std::uint16_t port);

  std::vector<std::uint16_t> words;    // the A/D words in order
  std::uint16_t fill = 0;              // every word after the script has run out
  int busyReads = 0;                   // the next reads of the busy line that show busy
  int stuckAfterPulses = -1;           // from this pixel pulse on the busy line never drops
  std::function<void()> onStatusRead;  // called at every status read

  // A new script of words, read from its first on.
  void Restart(std::vector<std::uint16_t> next) {
    words = std::move(next);
    wordsRead_ = 0;
  }

  // Pixel pulses (imaging, single-CCD or tracking) and A/D words read so far.
  int Pulses();
  int WordsRead() const { return wordsRead_; }

 private:
  std::uint8_t Read(std::uint16_t port);
  void Sync();

  RecordingMachine& machine_;
  std::uint16_t port_;
  std::size_t seen_ = 0;
  std::uint8_t lastData_ = 0;
  std::uint8_t previousData_ = 0;
  int pulses_ = 0;
  int wordsRead_ = 0;
};

// The port traffic of the camera's data and status registers, built from the
// engine's primitives. Reads are recorded without their value.
class Traffic {
 public:
  explicit Traffic(std::uint16_t port) : port_(port) {}

  Traffic& Out(std::uint8_t value);
  Traffic& StatusRead(std::uint8_t select);
  Traffic& Latch(std::uint8_t group, std::uint8_t nibble);
  Traffic& Pulse();          // 0x30:8, 0x30:0 strobed directly
  Traffic& TrackingPulse();  // 0x30:12, 0x30:4
  Traffic& Wait(int reads = 1);
  Traffic& AdRead();
  Traffic& Pause(int reads = 10);
  Traffic& PulsesWaited(int count);          // count x (pulse, wait)
  Traffic& TrackingPulsesWaited(int count);  // count x (tracking pulse, wait)
  Traffic& Samples(int count);               // count x (wait, pulse, A/D read)
  Traffic& TrackingSamples(int count);
  Traffic& RowShift();                        // the imaging CCD's 9, 10, 9, 8 with pauses
  Traffic& TrackingRowTransfer(int rows);     // the tracking CCD's rows into its serial register
  Traffic& ClockImaging(int n, int binCode);  // ClockImagingPixels, every wait answered at once
  Traffic& ClockTracking(int n);
  Traffic& ClockSingle(int n);
  Traffic& PulseTracking(int n);
  Traffic& PulseSingle(int n);
  Traffic& Then(const Traffic& more);

  const std::vector<PortAccess>& Accesses() const { return accesses_; }

 private:
  std::uint16_t port_;
  std::vector<PortAccess> accesses_;
};

// A recording machine with a scripted converter on the camera port `port`,
// which the driver state names as its camera's.
class ReadoutTest : public RecordingTest {
 protected:
  explicit ReadoutTest(std::uint16_t port);

  ScriptedConverter converter;
};

// The machine's log with the values of reads blanked.
std::vector<PortAccess> Blanked(const std::vector<PortAccess>& log);

// Compares a log with the expected traffic and names the first difference.
::testing::AssertionResult SameTraffic(const std::vector<PortAccess>& log, const Traffic& expected);

// A pixel case as a failing test names it: `label`, the A/D words it reads
// and, where it subtracts, its subtrahend.
void PrintWords(std::ostream* os, const char* label, const std::vector<std::uint16_t>& words,
                bool subtract, std::uint16_t subtrahend);

// How often one byte was written to one port.
std::size_t CountWrites(const RecordingMachine& machine, std::uint16_t port, std::uint8_t value);

}  // namespace corva::test
