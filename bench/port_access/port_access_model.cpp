// What a full frame of the KindCorvaB imaging CCD (1530 x 1020, readout
// mode 0) takes on a real camera, for each way of reaching the parallel
// port's registers. The bench's clock charges every port access its time:
// the wire's 1 us (an ISA-speed parallel port), plus, through ppdev, the
// system call around it. The camera's busy waits are part of the model: a
// slower access finds the converter ready after fewer status reads, as on
// the hardware. The figure is the bench's virtual time for the frame; the
// program runs in well under a second of real time per path.
//
// - direct: in and out, no system call (corva::DirectPortMachine);
// - ppdev on this processor: the wire plus the time this processor takes
//   to enter and leave the kernel for an ioctl, measured here first;
// - ppdev at 0.5 us and at 1 us a call: older machines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "corva/machine.h"
#include "corva/sim/bench.h"
#include "corvaa32.h"
#include "readout_traffic.h"

namespace corva::bench {
namespace {

constexpr std::uint64_t kWireNs = 1'000;  // one access on the wire
bool anyFailure = false;

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Nanoseconds this processor takes to enter and leave the kernel for an
// ioctl that the kernel refuses at once (PPRSTATUS on /dev/null), the least
// a ppdev request costs; the median of 15 runs of 200,000 calls.
double KernelEntryNs() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<double> runs;
  unsigned char value = 0;
  for (int run = 0; run < 15; ++run) {
    const double start = Now();
    for (int i = 0; i < 200'000; ++i) {
      benchmark::DoNotOptimize(::ioctl(fd, PPRSTATUS, &value));
    }
    runs.push_back((Now() - start) / 200'000);
  }
  ::close(fd);
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// The frame's virtual time with every access costing `accessNs`.
void ModelledFrame(benchmark::State& state, double callNs) {
  const auto accessNs = kWireNs + static_cast<std::uint64_t>(callNs + 0.5);
  for (auto _ : state) {
    sim::Bench bench;
    bench.AddCamera(0x378, sim::kKindCorvaB);
    bench.SetAccessTime(accessNs);
    Machine* previous = UseMachine(&bench);
    LinkParams link{2, 0};  // selector 2: 0x378
    LinkResult linked{};
    StartParams start{0, 1, 0, 0};
    EndParams end{0};
    std::vector<std::uint16_t> pixels;
    bool ok = DuzUruCommand(CmdLink, &link, &linked) == ResOk &&
              DuzUruCommand(CmdStartExposure, &start, nullptr) == ResOk;
    bench.Advance(sim::Milliseconds(20));
    ok = ok && DuzUruCommand(CmdEndExposure, &end, nullptr) == ResOk;
    const std::uint64_t from = bench.Nanoseconds();
    const std::uint64_t accessesFrom = bench.AccessCount();
    ok = ok && ReadFrame(pixels);
    UseMachine(previous);
    if (!ok) {
      anyFailure = true;
      state.SkipWithError("the frame could not be read");
      return;
    }
    state.counters["frame_s"] = static_cast<double>(bench.Nanoseconds() - from) * 1e-9;
    state.counters["access_ns"] = static_cast<double>(accessNs);
    state.counters["accesses"] = static_cast<double>(bench.AccessCount() - accessesFrom);
  }
}

}  // namespace
}  // namespace corva::bench

int main(int argc, char** argv) {
  using corva::bench::ModelledFrame;
  benchmark::Initialize(&argc, argv);
  const double here = corva::bench::KernelEntryNs();
  std::printf("an ioctl on this processor: %.0f ns\n", here);
  const struct {
    const char* name;
    double callNs;
  } paths[] = {{"direct", 0},
               {"ppdev_this_processor", here},
               {"ppdev_0.5us_a_call", 500},
               {"ppdev_1us_a_call", 1000}};
  for (const auto& path : paths) {
    const double callNs = path.callNs;
    benchmark::RegisterBenchmark((std::string("ModelledFrame/") + path.name).c_str(),
                                 [callNs](benchmark::State& s) { ModelledFrame(s, callNs); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return corva::bench::anyFailure ? 1 : 0;
}
