// The charge model's shortcuts against the model that works through every
// cell at every row transfer: the same driver session, run with and without
// them, gives the same port traffic to the last status read and the same
// charge. The sessions clear empty arrays, clear an array while its
// exposure runs, dump lines, read lines out, and clear charge loaded into
// the array.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_session.h"
#include "corva/sim/bench.h"
#include "corvaa32.h"

namespace corva::test {
namespace {

struct Session {
  std::vector<sim::PortEvent> traffic;
  std::vector<std::vector<std::uint16_t>> lines;
  std::vector<float> truth;
};

struct ShortcutCase {
  int kind;
  std::uint16_t ccd;
  std::string name;
};

void PrintTo(const ShortcutCase& c, std::ostream* os) { *os << c.name; }

Session RunSession(const ShortcutCase& c, bool shortcuts) {
  sim::CameraHead::UseShortcuts(shortcuts);
  Session out;
  BenchSession session(c.kind);
  session.bench.Record(true);
  EXPECT_EQ(session.Link(), ResOk);
  auto read = [&](std::uint16_t modeWord, std::int16_t start, std::int16_t length) {
    std::vector<std::uint16_t> pixels;
    EXPECT_EQ(session.ReadLine(c.ccd, modeWord, start, length, pixels), ResOk);
    out.lines.push_back(pixels);
  };
  // Two starts: the second clears the array while the first exposure runs.
  EXPECT_EQ(session.Start(c.ccd, 40), ResOk);
  EXPECT_EQ(session.Start(c.ccd, 40), ResOk);
  session.bench.Advance(sim::Milliseconds(150));
  session.Query(1);
  EXPECT_EQ(session.End(static_cast<std::uint16_t>(0x8000 | c.ccd)), ResOk);
  read(ModeWord(0), 0, 40);
  EXPECT_EQ(session.DumpLines(c.ccd, ModeWord(1), 3), ResOk);
  read(ModeWord(1), 5, 30);
  // Charge left in the array, cleared by the next start.
  const sim::CcdLayout& layout = session.head.Layout(c.ccd);
  std::vector<float> charge(static_cast<std::size_t>(layout.width * layout.height));
  for (std::size_t i = 0; i < charge.size(); ++i) {
    charge[i] = static_cast<float>((i * 37) % 5000);
  }
  session.head.LoadCharge(c.ccd, charge);
  read(ModeWord(0), 0, 40);
  EXPECT_EQ(session.Start(c.ccd, 10), ResOk);
  session.bench.Advance(sim::Milliseconds(150));
  EXPECT_EQ(session.End(static_cast<std::uint16_t>(0x8000 | c.ccd)), ResOk);
  read(ModeWord(0), 0, 40);
  out.truth = session.head.LastExposure(c.ccd).adu;
  out.traffic = session.bench.Traffic();
  sim::CameraHead::UseShortcuts(true);
  return out;
}

class SimShortcuts : public ::testing::TestWithParam<ShortcutCase> {};

TEST_P(SimShortcuts, GiveTheSameTrafficPixelsAndChargeAsTheFullModel) {
  const Session fast = RunSession(GetParam(), true);
  const Session full = RunSession(GetParam(), false);
  ASSERT_EQ(fast.traffic.size(), full.traffic.size());
  for (std::size_t i = 0; i < fast.traffic.size(); ++i) {
    const sim::PortEvent& a = fast.traffic[i];
    const sim::PortEvent& b = full.traffic[i];
    ASSERT_TRUE(a.time == b.time && a.port == b.port && a.value == b.value && a.kind == b.kind)
        << "port access " << i << " differs";
  }
  EXPECT_EQ(fast.lines, full.lines);
  EXPECT_EQ(fast.truth, full.truth);
}

INSTANTIATE_TEST_SUITE_P(Ccds, SimShortcuts,
                         ::testing::Values(ShortcutCase{sim::kKindCorvaA, 0, "CorvaAImaging"},
                                           ShortcutCase{sim::kKindCorvaB, 1, "CorvaBTracking"},
                                           ShortcutCase{sim::kKindLumio, 0, "Lumio"},
                                           ShortcutCase{sim::kKindCorvaP, 0, "CorvaP"}),
                         CaseName<ShortcutCase>);

}  // namespace
}  // namespace corva::test
