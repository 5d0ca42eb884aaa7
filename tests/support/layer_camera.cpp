/*
 * Opens bench cameras and filters the packets a head recorded. The driver state is reset before
 * linking, because a reset afterwards would discard what the link had stored.
 */
#include "layer_camera.h"

#include <gtest/gtest.h>

#include "driver_state.h"

namespace corva::test {

std::unique_ptr<sim::BenchCamera> OpenLayerCamera(int kind) {
  ResetDriverState();
  auto sim = sim::OpenBenchCamera(sim::BenchCameraOptions::Of(kind));
  EXPECT_TRUE(sim) << sim.error().message();
  return sim ? std::move(*sim) : nullptr;
}

std::vector<std::vector<std::uint8_t>> PacketsOf(const sim::CameraHead& head, int type) {
  std::vector<std::vector<std::uint8_t>> data;
  for (const sim::PacketRecord& p : head.Packets()) {
    if (p.type == type) data.push_back(p.data);
  }
  return data;
}

}  // namespace corva::test
