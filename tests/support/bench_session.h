// An application's session with a camera on the simulated bench, through
// DuzUruCommand only: link, expose (start, query until complete, end), read
// lines, and the ground truth each pixel should show.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "corva/sim/bench.h"
#include "recording_machine.h"

namespace corva::test {

class BenchSession {
 public:
  static constexpr std::uint16_t kPort = 0x378;

  explicit BenchSession(int kind);

  sim::Bench bench;
  sim::CameraHead& head;

  // Returns the result of the link command.
  std::int16_t Link();
  // Start, status queries until the camera reports the CCD complete, end.
  // `hundredths` of a second; returns the first failing result.
  std::int16_t Expose(std::uint16_t ccd, std::uint32_t hundredths, std::uint16_t shutterCode = 0);
  std::int16_t Start(std::uint16_t ccd, std::uint32_t time, std::uint16_t shutterCode = 0);
  std::int16_t End(std::uint16_t endWord);
  std::uint16_t Query(std::int16_t command, std::int16_t* result = nullptr);

  // One readout-line command (14 when `subtrahends` is given).
  std::int16_t ReadLine(std::uint16_t ccd, std::uint16_t modeWord, std::int16_t start,
                        std::int16_t length, std::vector<std::uint16_t>& pixels,
                        const std::vector<std::uint16_t>* subtrahends = nullptr);
  std::int16_t DumpLines(std::uint16_t ccd, std::uint16_t modeWord, std::int16_t lines);
  // The first `lines` lines of `width` pixels from the first column, one
  // readout-line command each; returns the first failing result.
  std::int16_t ReadFrame(std::uint16_t ccd, std::uint16_t modeWord, std::int16_t width, int lines,
                         std::vector<std::vector<std::uint16_t>>& frame);

 private:
  UsingMachine use_;
};

// One linked session per camera kind, shared by the cells of a matrix
// program: asking for another kind replaces it (and links afresh);
// DropSharedSession ends it.
BenchSession& SharedSession(int kind);
void DropSharedSession();

// A scene whose every pixel differs from its neighbours by far more than the
// read noise, so that a window off by one pixel or one row shows: up to
// `peak` ADU per second, in steps of about peak / 27 between neighbours.
void UsePattern(sim::CameraHead& head, int ccd, float peak = 10000.0f);

// A scene without light, for dark frames.
void UseDarkness(sim::CameraHead& head, int ccd);

// Reads `lines` lines of the window of `length` pixels from `start` and
// compares every pixel with `expected(line, pixel)`: names the first line the
// readout refused, or the first pixel further from its value than `tolerance`.
::testing::AssertionResult WindowMatches(BenchSession& session, std::uint16_t ccd,
                                         std::uint16_t modeWord, int start, int length, int lines,
                                         double tolerance,
                                         const std::function<double(int line, int k)>& expected);

// A window read line by line from one CCD of a kind in one readout mode.
struct FrameCase {
  int kind;
  int mode;
  int pixelStart;
  int pixelLength;
  int lines;
  std::string name;
};

inline void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// Names the cases of a parameterised table by their `name`.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// The charge of a block of image pixels; outside the image area there is none.
double BlockCharge(const sim::ChargeImage& image, int x, int y, int w, int h);

// The modeWord of a readout mode (with rows per line for modes 3 to 5).
constexpr std::uint16_t ModeWord(int mode, int rows = 0) {
  return static_cast<std::uint16_t>(rows << 8 | mode);
}

}  // namespace corva::test
