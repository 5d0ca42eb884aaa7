// What a readout costs in port accesses: the count the camera protocol
// itself asks for, and a machine that counts what the driver really does;
// and the full frame that the benchmarks read.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "corva/machine.h"
#include "corvaa32.h"

namespace corva::bench {

// The imaging CCD's serial register as the driver clocks it: image pixels
// per line, dummy pixels ahead of them, and all pixels of a line.
struct SerialRegister {
  int width;
  int leadingPixels;
  int totalPixels;
};

// KindCorvaB's imaging CCD: 1530 pixels with 15 dummy pixels on either side.
inline constexpr SerialRegister kCorvaBImaging{1530, 15, 1560};

// Port accesses of the driver's building blocks when every busy wait finds
// the camera ready at its first read.
inline constexpr std::uint64_t kLatchWrite = 4;  // byte, strobe twice, byte
inline constexpr std::uint64_t kPixelPulse = 8;  // two strobed control codes
inline constexpr std::uint64_t kBusyRead = 2;    // select, read the status
inline constexpr std::uint64_t kAdWord = 8;      // four select-and-read pairs
inline constexpr std::uint64_t kPause = 10;      // ten reads of the data register
inline constexpr std::uint64_t kRowShift = 4 * kLatchWrite + 4 * kPause;

// Clocking n pixels out of the imaging CCD's serial register: the control
// latch, burst mode and the binning code, then a pulse and a busy wait for
// every burst of ten and every single pixel.
constexpr std::uint64_t ClockImagingPixels(int n) {
  const std::uint64_t pulses = n > 0 ? static_cast<std::uint64_t>(n / 10 + n % 10) : 0;
  return 3 * kLatchWrite + pulses * (kPixelPulse + kBusyRead);
}

constexpr int RoundUpToTen(int n) { return n > 0 ? (n + 9) / 10 * 10 : 0; }

// One readout-line command on the imaging CCD of a dual-CCD camera in
// readout modes 0 to 2 (binning 1 to 3, one line per command), for a window
// of `length` binned pixels from binned pixel `start`; the dispatcher's own
// latch write included.
constexpr std::uint64_t ImagingLineAccesses(const SerialRegister& r, int mode, int start,
                                            int length) {
  const int bin = mode % 3 + 1;
  const int rows = mode + 1;
  const int skip = bin * start + r.leadingPixels;
  const int trailing = r.totalPixels - r.leadingPixels - bin * length;
  return kLatchWrite                                         // dispatcher, latch group 0x60
         + ClockImagingPixels(r.totalPixels)                 // empty the serial register
         + 2 * kLatchWrite + rows * kRowShift + kLatchWrite  // rows into the register
         + ClockImagingPixels(skip)                          // up to the window
         + ClockImagingPixels(2)                             // two pulses at the binning
         + kLatchWrite                                       // the binning code again
         + static_cast<std::uint64_t>(length) * (kBusyRead + kPixelPulse + kAdWord) +
         kBusyRead                                      // the last conversion
         + ClockImagingPixels(RoundUpToTen(trailing));  // the rest of the line
}

static_assert(ImagingLineAccesses(kCorvaBImaging, 0, 0, 1530) == 29326);

// The full frame of KindCorvaB's imaging CCD in readout mode 0: one
// readout-line command for each of its 1020 lines.
inline constexpr int kFrameWidth = kCorvaBImaging.width;
inline constexpr int kFrameHeight = 1020;
inline constexpr double kFramePixels = double{kFrameWidth} * kFrameHeight;
inline constexpr std::uint64_t kFrameAccesses =
    std::uint64_t{kFrameHeight} * ImagingLineAccesses(kCorvaBImaging, 0, 0, kFrameWidth);

inline bool ReadFrame(std::vector<std::uint16_t>& pixels) {
  pixels.resize(static_cast<std::size_t>(kFramePixels));
  for (int line = 0; line < kFrameHeight; ++line) {
    ReadoutParams p{0, 0, 0, kFrameWidth};
    if (DuzUruCommand(CmdReadoutLine, &p, &pixels[static_cast<std::size_t>(line) * kFrameWidth]) !=
        ResOk) {
      return false;
    }
  }
  benchmark::DoNotOptimize(pixels.data());
  return true;
}

// Passes every access on to another machine and counts it. It also counts
// the busy waits that had to read the camera's status again: a read of the
// busy line (status select 0x00) with the busy bit set that is followed at
// once by another such select and read. The readout's other reads after a
// select of 0x00 are the first nibble of a converter word, which a select of
// 0x10 follows, so they are not mistaken for busy waits.
class CountingMachine final : public BatchMachine {
 public:
  CountingMachine(Machine& inner, std::uint16_t cameraPort) : inner_(inner), port_(cameraPort) {}

  void Out(std::uint16_t port, std::uint8_t value) override {
    ++outs;
    if (port == port_ && value == 0x00) {
      selectedBusy_ = true;
    } else {
      selectedBusy_ = false;
      lastBusy_ = false;
    }
    inner_.Out(port, value);
  }

  std::uint8_t In(std::uint16_t port) override {
    ++ins;
    const std::uint8_t value = inner_.In(port);
    if (port == port_ + 1 && selectedBusy_) {
      if (lastBusy_) ++busyRereads;
      lastBusy_ = (value & 0x80) != 0;
    } else {
      lastBusy_ = false;
    }
    selectedBusy_ = false;
    return value;
  }

  std::uint32_t Milliseconds() override {
    ++milliseconds;
    return inner_.Milliseconds();
  }

  // The sequences as loops over this machine's own single accesses, so that
  // the busy waits inside them are counted alike.
  void OutSequence(std::uint16_t port, const std::uint8_t* values, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) Out(port, values[i]);
  }
  std::uint8_t OutIn(std::uint16_t outPort, std::uint8_t value, std::uint16_t inPort) override {
    Out(outPort, value);
    return In(inPort);
  }
  void OutInSequence(std::uint16_t outPort, const std::uint8_t* values, std::uint16_t inPort,
                     std::uint8_t* reads, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      Out(outPort, values[i]);
      reads[i] = In(inPort);
    }
  }
  void InRepeat(std::uint16_t port, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) In(port);
  }

  std::uint64_t accesses() const { return outs + ins; }
  void Reset() { outs = ins = milliseconds = busyRereads = 0; }

  std::uint64_t outs = 0;
  std::uint64_t ins = 0;
  std::uint64_t milliseconds = 0;
  std::uint64_t busyRereads = 0;

 private:
  Machine& inner_;
  std::uint16_t port_;
  bool selectedBusy_ = false;
  bool lastBusy_ = false;
};

// A camera port where the camera is never busy and every sample is 0; it
// counts the accesses and nothing else, so a readout against it measures
// the driver alone.
class IdleMachine final : public BatchMachine {
 public:
  void Out(std::uint16_t, std::uint8_t) override { ++accesses; }
  std::uint8_t In(std::uint16_t) override {
    ++accesses;
    return 0;
  }
  std::uint32_t Milliseconds() override { return ++milliseconds; }
  void OutSequence(std::uint16_t, const std::uint8_t*, std::size_t count) override {
    accesses += count;
  }
  std::uint8_t OutIn(std::uint16_t, std::uint8_t, std::uint16_t) override {
    accesses += 2;
    return 0;
  }
  void OutInSequence(std::uint16_t, const std::uint8_t*, std::uint16_t, std::uint8_t* reads,
                     std::size_t count) override {
    accesses += 2 * count;
    std::fill_n(reads, count, std::uint8_t{0});
  }
  void InRepeat(std::uint16_t, std::size_t count) override { accesses += count; }

  std::uint64_t accesses = 0;
  std::uint32_t milliseconds = 0;
};

}  // namespace corva::bench
