/*
 * Connects the scripted camera to the fixture's answers and links it. Serve captures the answers
 * object itself, so Link can set the version and EEPROM just before the command asks for them.
 */
#include "camera_fixture.h"

#include "corvaa32.h"

namespace corva::test {

CameraCommandTest::CameraCommandTest() : use(machine), camera(machine, kPort) {
  answers.Serve(camera);
}

void CameraCommandTest::Link(std::int32_t kind, std::uint16_t imagingGain,
                             std::uint16_t trackingGain) {
  answers.version = VersionOf(kind);
  answers.eeprom = MakeEeprom(static_cast<std::uint8_t>(kind), imagingGain, trackingGain, "SN42");
  LinkParams params{0, kPort};
  LinkResult result{};
  ASSERT_EQ(DuzUruCommand(CmdLink, &params, &result), ResOk);
  ASSERT_EQ(result.cameraKind, kind);
  camera.ClearRecord();
}

}  // namespace corva::test
