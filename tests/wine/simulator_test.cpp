// The simulator DLL as a Windows application uses it: each camera kind on its
// port of the simulated PC, linked, described, exposed and read out, and the
// telescope accessory linked and spoken to. The bench follows the wall clock,
// so the exposures here are the shortest the camera takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "wine_test.h"

namespace corva::wine {
namespace {

struct Camera {
  const char* label;
  std::uint16_t selector;
  std::uint16_t portBase;
  std::uint16_t kind;
};

constexpr Camera kCameras[] = {
    {"CorvaB", 2, 0, KindCorvaB},
    {"CorvaA", 3, 0, KindCorvaA},
    {"Lumio", 0, 0x268, KindLumio},
    {"CorvaP", 0, 0x27C, KindCorvaP},
};

class SimulatorTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(driver.module(), nullptr) << TestOptions().dll; }

  std::int16_t Camera(std::int32_t command, void* parameters, void* results = nullptr) {
    return driver.command(command, parameters, results);
  }

  // Polls the exposure status of CCD 0 until the camera reports it complete.
  std::uint16_t WaitForExposure() {
    QueryParams query{CmdStartExposure};
    QueryResult status{0};
    const DWORD start = GetTickCount();
    do {
      EXPECT_EQ(Camera(CmdQueryStatus, &query, &status), ResOk);
      if ((status.status & 3) == 3) {
        break;
      }
      Sleep(5);
    } while (GetTickCount() - start < 20000);
    return status.status;
  }

  Driver driver{TestOptions().dll};
};

class CameraKindTest : public SimulatorTest, public testing::WithParamInterface<Camera> {};

TEST_P(CameraKindTest, LinkDescribeExposeAndReadAWindow) {
  const struct Camera& camera = GetParam();
  LinkParams link{camera.selector, camera.portBase};
  LinkResult linked{0};
  ASSERT_EQ(Camera(CmdLink, &link, &linked), ResOk);
  EXPECT_EQ(linked.cameraKind, camera.kind);

  CcdInfoParams request{0};
  CcdInfo info{};
  ASSERT_EQ(Camera(CmdCcdInfo, &request, &info), ResOk);
  EXPECT_EQ(info.cameraKind, camera.kind);
  ASSERT_GT(info.modeCount, 0);
  EXPECT_GT(info.modes[0].width, 32);
  EXPECT_NE(info.name[0], '\0');

  const DWORD classBefore = GetPriorityClass(GetCurrentProcess());
  const int threadBefore = GetThreadPriority(GetCurrentThread());

  StartParams start{0, 1, 0, 0};  // a hundredth of a second
  ASSERT_EQ(Camera(CmdStartExposure, &start), ResOk);
  EXPECT_EQ(WaitForExposure() & 3, 3);
  EndParams end{0};
  ASSERT_EQ(Camera(CmdEndExposure, &end), ResOk);

  constexpr std::int16_t kWindow = 16;
  std::vector<std::uint16_t> pixels;
  for (int line = 0; line < 4; ++line) {
    ReadoutParams readout{0, 0, 8, kWindow};
    std::uint16_t row[kWindow] = {};
    ASSERT_EQ(Camera(CmdReadoutLine, &readout, row), ResOk) << "line " << line;
    pixels.insert(pixels.end(), row, row + kWindow);
  }
  // Offset-corrected values over their pedestal, with read noise among them.
  const auto [low, high] = std::minmax_element(pixels.begin(), pixels.end());
  EXPECT_GT(*low, 0);
  EXPECT_LT(*high, 0xFFFF);
  EXPECT_NE(*low, *high);

  // The timing-sensitive spans put back the priority they found.
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), classBefore);
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), threadBefore);
}

INSTANTIATE_TEST_SUITE_P(EachKind, CameraKindTest, testing::ValuesIn(kCameras),
                         [](const testing::TestParamInfo<struct Camera>& kind) {
                           return std::string(kind.param.label);
                         });

TEST_F(SimulatorTest, NoCameraAnswersOnAnEmptyPort) {
  LinkParams link{0, 0x2BC};
  LinkResult linked{0};
  EXPECT_NE(Camera(CmdLink, &link, &linked), ResOk);
}

TEST_F(SimulatorTest, TelescopeAccessoryLinksOnItsPortAndAnswers) {
  LinkParams link{1, 0};
  ScopeLinkResult linked{0};
  ASSERT_EQ(driver.scopeCommand(ScopeCmdLink, &link, &linked), ResOk);
  EXPECT_EQ(linked.linked, 7);
  std::uint8_t reply[2] = {};
  EXPECT_EQ(driver.nrScopeCommand(ScopeCmdProbe, nullptr, reply), 0);
  EXPECT_EQ(driver.mutexedScopeCommand(ScopeCmdReset, nullptr, nullptr), 0);
}

TEST_F(SimulatorTest, TelescopeLinkFindsNoAccessoryOnACameraPort) {
  LinkParams link{2, 0};
  EXPECT_EQ(driver.scopeCommand(ScopeCmdLink, &link, nullptr), ResNoScope);
}

TEST_F(SimulatorTest, RawPortCommandsReachTheSimulatedPorts) {
  PortWriteByteParams write{0x378, 0x55};
  EXPECT_EQ(Camera(CmdPortWriteByte, &write), ResOk);
}

// A process that has used the simulated PC (its camera heads made, an image
// read) lets go of the DLL as one that never touched it does.
TEST(Unloading, EveryLoadAttachesAndEveryFreeDetachesAfterTheCameraWasUsed) {
  ExpectEveryLoadAttachesAndEveryFreeDetaches(TestOptions().dll, [](Driver& driver) {
    LinkParams link{2, 0};
    LinkResult linked{0};
    ASSERT_EQ(driver.command(CmdLink, &link, &linked), ResOk);
    ReadoutParams line{0, 0, 0, 16};
    std::uint16_t pixels[16]{};
    EXPECT_EQ(driver.command(CmdReadoutLine, &line, pixels), ResOk);
  });
}

}  // namespace
}  // namespace corva::wine
