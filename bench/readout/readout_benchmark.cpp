// Full-frame readout of the KindCorvaB imaging CCD (1530 x 1020, readout
// mode 0): 1020 readout-line commands through the driver, once against the
// simulated bench with its whole charge model and once against a port that
// only counts, which leaves the driver's own share.
//
// Each run first reads one frame through a counting machine and holds the
// driver to the camera protocol's own count of port accesses; a frame with
// one access more or less stops the program with a failure.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "corva/machine.h"
#include "corva/sim/bench.h"
#include "corvaa32.h"
#include "readout_traffic.h"

namespace corva::bench {
namespace {

constexpr std::uint16_t kPort = 0x378;
constexpr std::uint16_t kSelector0x378 = 2;
constexpr double kPixels = kFramePixels;

bool anyFailure = false;

void Fail(benchmark::State& state, const char* message) {
  std::fprintf(stderr, "\nFAILED: %s\n", message);
  anyFailure = true;
  state.SkipWithError(message);
}

double Seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Links the driver to the head on the bench.
bool Link() {
  LinkParams link{kSelector0x378, 0};
  LinkResult linked{};
  return DuzUruCommand(CmdLink, &link, &linked) == ResOk && linked.cameraKind == KindCorvaB;
}

// An exposure of the imaging CCD, ended and ready for readout, so that the
// readout meets real charge. The bench's clock jumps ahead between the
// status queries.
bool Expose(sim::Bench& bench) {
  StartParams start{0, 100, 0, 0};
  if (DuzUruCommand(CmdStartExposure, &start, nullptr) != ResOk) return false;
  for (int polls = 0; polls < 100; ++polls) {
    QueryParams query{CmdStartExposure};
    QueryResult status{};
    if (DuzUruCommand(CmdQueryStatus, &query, &status) != ResOk) return false;
    if ((status.status & 3) == 3) {
      EndParams end{0};
      return DuzUruCommand(CmdEndExposure, &end, nullptr) == ResOk;
    }
    bench.Advance(sim::Milliseconds(100));
  }
  return false;
}

// Reads one frame through a counting machine and compares its accesses with
// the protocol's count: the lines' own accesses plus a select and a read for
// every time a busy wait found the camera still busy.
bool CheckAccesses(benchmark::State& state, Machine& machine) {
  CountingMachine counter(machine, kPort);
  Machine* previous = UseMachine(&counter);
  std::vector<std::uint16_t> pixels;
  const bool read = ReadFrame(pixels);
  UseMachine(previous);
  if (!read) {
    Fail(state, "the readout failed");
    return false;
  }
  const std::uint64_t expected = kFrameAccesses + 2 * counter.busyRereads;
  if (counter.accesses() != expected) {
    static char message[300];
    std::snprintf(message, sizeof message,
                  "the frame took %" PRIu64 " port accesses; the protocol asks for %" PRIu64
                  " (%" PRIu64 " for the lines, %" PRIu64 " busy re-reads): %+" PRId64 " accesses",
                  counter.accesses(), expected, kFrameAccesses, counter.busyRereads,
                  static_cast<std::int64_t>(counter.accesses() - expected));
    Fail(state, message);
    return false;
  }
  state.counters["busy_rereads_per_px"] = static_cast<double>(counter.busyRereads) / kPixels;
  return true;
}

struct Totals {
  double wall = 0;
  double cpu = 0;
  std::uint64_t accesses = 0;
  std::uint64_t frames = 0;

  void Report(benchmark::State& state) const {
    if (frames == 0) return;
    const double pixels = kPixels * static_cast<double>(frames);
    state.counters["frame_s"] = wall / static_cast<double>(frames);
    state.counters["pixels_per_s"] = pixels / wall;
    state.counters["accesses_per_px"] = static_cast<double>(accesses) / pixels;
    state.counters["cpu_ns_per_access"] = cpu * 1e9 / static_cast<double>(accesses);
  }
};

// Times one frame's readout: wall and CPU time of this thread.
template <typename Read>
void TimeFrame(benchmark::State& state, Totals& totals, Read read) {
  const double wall0 = Seconds(CLOCK_MONOTONIC);
  const double cpu0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
  std::vector<std::uint16_t> pixels;
  const std::uint64_t accesses = read(pixels);
  const double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  const double wall = Seconds(CLOCK_MONOTONIC) - wall0;
  state.SetIterationTime(wall);
  totals.wall += wall;
  totals.cpu += cpu;
  totals.accesses += accesses;
  ++totals.frames;
}

void FullFrameThroughBench(benchmark::State& state) {
  sim::Bench bench;
  bench.AddCamera(kPort, sim::kKindCorvaB);
  Machine* previous = UseMachine(&bench);
  if (!Link() || !Expose(bench)) {
    Fail(state, "the camera on the bench did not link or expose");
  } else if (CheckAccesses(state, bench)) {
    Totals totals;
    for (auto _ : state) {
      if (!Expose(bench)) {
        Fail(state, "the exposure failed");
        break;
      }
      TimeFrame(state, totals, [&bench](std::vector<std::uint16_t>& pixels) -> std::uint64_t {
        const std::uint64_t before = bench.AccessCount();
        if (!ReadFrame(pixels)) return 0;
        return bench.AccessCount() - before;
      });
    }
    totals.Report(state);
  }
  UseMachine(previous);
}

void FullFrameDriverOnly(benchmark::State& state) {
  // The link needs a camera that answers; the readout then runs against a
  // port where the camera is never busy and every sample is 0.
  sim::Bench bench;
  bench.AddCamera(kPort, sim::kKindCorvaB);
  Machine* previous = UseMachine(&bench);
  const bool linked = Link();
  IdleMachine idle;
  UseMachine(&idle);
  if (!linked) {
    Fail(state, "the camera on the bench did not link");
  } else if (CheckAccesses(state, idle)) {
    Totals totals;
    for (auto _ : state) {
      TimeFrame(state, totals, [&idle](std::vector<std::uint16_t>& pixels) -> std::uint64_t {
        const std::uint64_t before = idle.accesses;
        if (!ReadFrame(pixels)) return 0;
        return idle.accesses - before;
      });
    }
    totals.Report(state);
  }
  UseMachine(previous);
}

BENCHMARK(FullFrameThroughBench)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(FullFrameDriverOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace corva::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("protocol's count for a full frame: %" PRIu64 " port accesses, %.4f per pixel\n",
              corva::bench::kFrameAccesses,
              static_cast<double>(corva::bench::kFrameAccesses) / corva::bench::kPixels);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return corva::bench::anyFailure ? 1 : 0;
}
