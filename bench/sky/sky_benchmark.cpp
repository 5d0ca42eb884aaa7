// What the bench takes to make the charge of a 300 s exposure of the
// Corva-B's imaging CCD (1530 x 1020): the sky standing still, and moving
// with the default mount (drift, periodic error, walk and seeing), where the
// stars are drawn at every tenth of a pixel of their path.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "corva/camera.h"
#include "corva/sim/bench_camera.h"
#include "corva/sim/camera_head.h"

namespace {

using namespace std::chrono_literals;

void Exposure(benchmark::State& state, bool moving) {
  corva::sim::BenchCameraOptions options =
      corva::sim::BenchCameraOptions::Of(corva::sim::kKindCorvaB);
  if (moving) options.mount = corva::sim::MountOptions{};
  auto sim = corva::sim::OpenBenchCamera(options);
  if (!sim) {
    state.SkipWithError("the simulated camera does not link");
    return;
  }
  corva::Camera& camera = (*sim)->camera();
  const auto request = corva::ExposureRequest::Of(300s);
  for (auto _ : state) {
    state.PauseTiming();
    if (camera.StartExposure(corva::Ccd::kImaging, request) ||
        camera.WaitForExposure(corva::Ccd::kImaging)) {
      state.SkipWithError("the exposure failed");
      return;
    }
    state.ResumeTiming();
    // Ending the exposure integrates it: the charge of all 300 s.
    if (camera.EndExposure(corva::Ccd::kImaging)) {
      state.SkipWithError("the exposure did not end");
      return;
    }
    benchmark::DoNotOptimize((*sim)->head().LastExposure(0).adu.data());
  }
}

void StandingStill(benchmark::State& state) { Exposure(state, false); }
void MovingWithTheMount(benchmark::State& state) { Exposure(state, true); }

BENCHMARK(StandingStill)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MovingWithTheMount)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
