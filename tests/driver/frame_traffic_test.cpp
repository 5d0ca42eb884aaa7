// Whole frames, every access: on every CCD of every kind and in every
// readout mode the CCD information lists, an exposure and its full frame
// read line by line, once with the bench observing every access and once
// on its unobserved fast paths. Each frame's traffic (every access in or out, its port,
// its value and the bench's time after it, hashed by the bench) and its
// pixels are held to hashes recorded from the driver and the bench before
// their hot paths were batched and inlined: a faster readout that moves one
// access, or one access's time, fails here.
//
// CORVA_PRINT_TRAFFIC=1 writes the table anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corva/sim/bench.h"
#include "corvaa32.h"
#include "recording_machine.h"

namespace corva {
namespace {

constexpr std::uint16_t kCameraBase = 0x378;
constexpr int kRowsPerLine = 4;  // the caller's rows per line in modes 3 to 5

struct FrameHash {
  const char* frame;
  std::uint64_t traffic;
  std::uint64_t pixels;
};

const FrameHash kExpected[] = {
#include "frame_traffic_expected.inc"
};

const char* KindName(int kind) {
  switch (kind) {
    case KindCorvaA:
      return "Corva-A";
    case KindCorvaB:
      return "Corva-B";
    case KindLumio:
      return "Lumio";
    default:
      return "Corva-P";
  }
}

std::uint64_t HashPixels(const std::vector<std::uint16_t>& pixels) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (const std::uint16_t p : pixels) {
    for (const unsigned byte : {p & 0xFFu, unsigned{p} >> 8}) {
      hash ^= byte;
      hash *= 0x100000001B3ull;
    }
  }
  return hash;
}

struct Frame {
  std::string name;
  std::uint64_t traffic = 0;
  std::uint64_t pixels = 0;
  std::uint64_t time = 0;  // the bench's time at the end
  std::uint64_t accesses = 0;
  std::int16_t result = ResOk;
};

// Links a fresh bench's head of `kind`, exposes CCD `ccd` for a second and
// reads its frame in `mode`, `lines` lines of `width` pixels. `traced`: the
// bench hashes every access, which takes it off its unobserved fast paths.
Frame ReadFrame(int kind, std::uint16_t ccd, const ReadoutModeRow& row, int lines, bool traced) {
  sim::Bench bench;
  bench.AddCamera(kCameraBase, kind);
  test::UsingMachine use(bench);
  Frame frame;
  frame.name = std::string(KindName(kind)) + " CCD " + std::to_string(ccd) + " mode " +
               std::to_string(row.mode);
  bench.HashTraffic(traced);
  LinkParams link{0, kCameraBase};
  LinkResult linked{};
  frame.result = DuzUruCommand(CmdLink, &link, &linked);
  StartParams start{ccd, 100, 0, 0};
  if (frame.result == ResOk) frame.result = DuzUruCommand(CmdStartExposure, &start, nullptr);
  bench.Advance(sim::Milliseconds(1000));
  EndParams end{ccd};
  if (frame.result == ResOk) frame.result = DuzUruCommand(CmdEndExposure, &end, nullptr);
  const int mode = row.mode & 0xFF;
  const auto word =
      static_cast<std::uint16_t>(mode >= 3 && mode <= 5 ? kRowsPerLine << 8 | mode : mode);
  std::vector<std::uint16_t> pixels(static_cast<std::size_t>(row.width) *
                                    static_cast<std::size_t>(lines));
  for (int line = 0; line < lines && frame.result == ResOk; ++line) {
    ReadoutParams params{ccd, word, 0, row.width};
    frame.result = DuzUruCommand(
        CmdReadoutLine, &params,
        &pixels[static_cast<std::size_t>(line) * static_cast<std::size_t>(row.width)]);
  }
  frame.traffic = bench.TrafficHash();
  frame.pixels = HashPixels(pixels);
  frame.time = bench.Nanoseconds();
  frame.accesses = bench.AccessCount();
  return frame;
}

// The readout modes of CCD `ccd` of `kind` as its CCD information lists them.
CcdInfo ModesOf(int kind, std::int16_t ccd) {
  sim::Bench bench;
  bench.AddCamera(kCameraBase, kind);
  test::UsingMachine use(bench);
  LinkParams link{0, kCameraBase};
  CcdInfoParams params{ccd};
  CcdInfo info{};
  EXPECT_EQ(DuzUruCommand(CmdLink, &link, nullptr), ResOk);
  EXPECT_EQ(DuzUruCommand(CmdCcdInfo, &params, &info), ResOk);
  return info;
}

struct KindCcd {
  int kind;
  std::int16_t ccd;
};

class FrameTraffic : public ::testing::TestWithParam<KindCcd> {};

TEST_P(FrameTraffic, EveryModesFrameKeepsItsAccessesTimesAndPixels) {
  const auto [kind, ccd] = GetParam();
  const CcdInfo info = ModesOf(kind, ccd);
  ASSERT_GT(info.modeCount, 0);
  const bool print = std::getenv("CORVA_PRINT_TRAFFIC") != nullptr;
  const int fullHeight = info.modes[0].height;
  for (int m = 0; m < info.modeCount; ++m) {
    const ReadoutModeRow& row = info.modes[m];
    const int lines = row.height > 0 ? row.height : fullHeight / kRowsPerLine;
    const Frame traced = ReadFrame(kind, static_cast<std::uint16_t>(ccd), row, lines, true);
    if (print) {
      std::printf("{\"%s\", 0x%016llxull, 0x%016llxull},\n", traced.name.c_str(),
                  static_cast<unsigned long long>(traced.traffic),
                  static_cast<unsigned long long>(traced.pixels));
      continue;
    }
    const FrameHash* want = nullptr;
    for (const FrameHash& e : kExpected) {
      if (traced.name == e.frame) want = &e;
    }
    ASSERT_NE(want, nullptr) << traced.name << " has no recorded traffic";
    EXPECT_EQ(traced.result, ResOk) << traced.name;
    EXPECT_EQ(traced.traffic, want->traffic) << traced.name << ": the port traffic";
    EXPECT_EQ(traced.pixels, want->pixels) << traced.name << ": the pixels";
    // Unobserved, the bench takes its fast paths: the same pixels, the same
    // number of accesses, the same time at the end.
    const Frame fast = ReadFrame(kind, static_cast<std::uint16_t>(ccd), row, lines, false);
    EXPECT_EQ(fast.pixels, traced.pixels) << traced.name << " unobserved: the pixels";
    EXPECT_EQ(fast.accesses, traced.accesses) << traced.name << " unobserved: the accesses";
    EXPECT_EQ(fast.time, traced.time) << traced.name << " unobserved: the bench's time";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCcd, FrameTraffic,
                         ::testing::Values(KindCcd{KindCorvaA, 0}, KindCcd{KindCorvaA, 1},
                                           KindCcd{KindCorvaB, 0}, KindCcd{KindCorvaB, 1},
                                           KindCcd{KindLumio, 0}, KindCcd{KindCorvaP, 0}),
                         [](const ::testing::TestParamInfo<KindCcd>& p) {
                           std::string name = KindName(p.param.kind);
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name + "Ccd" + std::to_string(p.param.ccd);
                         });

}  // namespace
}  // namespace corva
