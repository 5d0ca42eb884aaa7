// A fixture for camera command tests: a recording machine with a scripted
// camera head on port 0x378 that answers from CameraAnswers, linked through
// DuzUruCommand as the kind a test asks for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "camera_answers.h"
#include "recording_machine.h"
#include "scripted_camera.h"

namespace corva::test {

class CameraCommandTest : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kPort = 0x378;

  CameraCommandTest();

  // Links a head of `kind` (its EEPROM carrying `imagingGain` and
  // `trackingGain` on the dual kinds), then forgets the link's traffic.
  void Link(std::int32_t kind, std::uint16_t imagingGain = 0x0245,
            std::uint16_t trackingGain = 0x0155);

  RecordingMachine machine;
  UsingMachine use;
  ScriptedCamera camera;
  CameraAnswers answers;
};

}  // namespace corva::test
