// A device on a bench port that notes what reaches its data and control
// registers and answers reads with fixed bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "corva/sim/device.h"

namespace corva::test {

class NotingDevice final : public sim::PortDevice {
 public:
  void WriteData(std::uint8_t value) override { data.push_back(value); }
  void WriteControl(std::uint8_t value) override { control.push_back(value); }
  std::uint8_t ReadStatus() override { return status; }
  std::uint8_t ReadData() override { return 0x3C; }

  std::uint8_t status = 0x5A;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> control;
};

}  // namespace corva::test
