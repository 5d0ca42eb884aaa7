// Cameras of the camera layer on the bench, for the layer's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "corva/sim/bench.h"
#include "corva/sim/bench_camera.h"
#include "corva/sim/camera_head.h"

namespace corva::test {

// A linked camera of `kind` on a bench of its own, after a fresh driver
// state; null (with a test failure) when the link fails.
std::unique_ptr<sim::BenchCamera> OpenLayerCamera(int kind);

// The data of every packet of `type` the head took, in order.
std::vector<std::vector<std::uint8_t>> PacketsOf(const sim::CameraHead& head, int type);

}  // namespace corva::test
