/*
 * Links a scripted camera on a recording machine through DuzUruCommand, then checks the port
 * writes, the result code, the caller's LinkResult and what stays in driverState. A link picks the
 * port, strobes the latch and asks for the version; a dual-CCD answer leads on to 32 EEPROM bytes,
 * which settle kind and gains. Several tests link twice, because what a refused or failed link
 * keeps from the one before is part of the behaviour fixed here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "camera_answers.h"
#include "camera_link.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "recording_machine.h"
#include "scripted_camera.h"

namespace corva {
namespace {

using test::CameraAnswers;
using test::LatchWrites;
using test::MakeEeprom;
using test::Nibbles;
using test::PortAccess;
using test::RecordingMachine;
using test::ScriptedCamera;
using test::UsingMachine;
using test::VersionOf;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 0x378;

// In the rows expected below the totals add up: for the Lumio 14 + 320 + 1 = 335 pixels and 2 +
// 240 + 0 = 242 lines.
struct Row {
  std::int16_t width, height, topLines, leadingPixels, bottomLines, trailingPixels, totalPixels,
      totalLines, gain;
};

Row RowOf(const CcdGeometry& g) {
  return {g.width,          g.height,      g.topLines,   g.leadingPixels, g.bottomLines,
          g.trailingPixels, g.totalPixels, g.totalLines, g.gain};
}

// Comparing raw bytes is exact because nine 16-bit members leave no padding; a wider member could
// add some.
bool operator==(const Row& a, const Row& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.width << "x" << r.height << " top " << r.topLines << " lead " << r.leadingPixels
      << " bottom " << r.bottomLines << " trail " << r.trailingPixels << " total " << r.totalPixels
      << "x" << r.totalLines << " gain " << std::hex << r.gain;
}

class LinkTest : public ::testing::Test {
 protected:
  // Serve runs once, before a test picks its head, yet later changes to answers_ must still reach
  // the driver; Head and edits such as eepromSilentAt rely on that.
  LinkTest() : use_(machine_), camera_(machine_, kPort) { answers_.Serve(camera_); }

  // A camera head of this kind: version reply, and an EEPROM for the dual kinds.
  void Head(std::int32_t kind) {
    answers_.version = VersionOf(kind);
    // Both gains differ from the defaults 0x0230 and 0x0130, so a test can tell whether the EEPROM
    // contents were used.
    answers_.eeprom = MakeEeprom(static_cast<std::uint8_t>(kind), 0x0245, 0x0155, "SN42");
  }

  // Selector 2 means port 0x378, where the fixture's camera sits. The result is refilled with
  // 0xEEEE before each call, so finding that value afterwards shows that the driver left it alone.
  std::int16_t Link(std::uint16_t selector = 2, std::uint16_t portBase = 0) {
    LinkParams params{selector, portBase};
    result_ = LinkResult{0xEEEE};
    return DuzUruCommand(CmdLink, &params, &result_);
  }

  // machine_ must stay first: use_ and camera_ are built from it and destroyed before it.
  RecordingMachine machine_;
  UsingMachine use_;
  ScriptedCamera camera_;
  CameraAnswers answers_;
  LinkResult result_{};
};

TEST_F(LinkTest, StrobesTheSelectLatchIdlesClearsControlThenAsksTheVersion) {
  Head(KindLumio);
  ASSERT_EQ(Link(), ResOk);
  const std::vector<PortAccess>& log = machine_.log;
  ASSERT_GE(log.size(), 9u);
  // Each strobe is four writes of one value with bit 7 clear, set, set, clear: 0x61 through 0xE1,
  // then 0x30 through 0xB0.
  const std::vector<PortAccess> opening = {
      {PortAccess::kOut, kPort, 0x61},     {PortAccess::kOut, kPort, 0xE1},
      {PortAccess::kOut, kPort, 0xE1},     {PortAccess::kOut, kPort, 0x61},
      {PortAccess::kOut, kPort, 0x30},     {PortAccess::kOut, kPort, 0xB0},
      {PortAccess::kOut, kPort, 0xB0},     {PortAccess::kOut, kPort, 0x30},
      {PortAccess::kOut, kPort + 2, 0x00},
  };
  EXPECT_EQ(std::vector<PortAccess>(log.begin(), log.begin() + 9), opening);
  // Three ticks of idle between the control nibble 0 and the control register.
  EXPECT_GE(machine_.milliseconds, 3u * 55);
  EXPECT_EQ(LatchWrites(machine_, kPort)[2], 0x34);  // then the version packet
  EXPECT_EQ(camera_.packets, (std::vector<Nibbles>{{0xA, 0x5, 0x6, 0x0}}));
}

// Selectors 1 to 3 stand for fixed ports and ignore portBase, so those cases pass an unrelated
// 0x1234; selector 0 takes portBase itself.
struct SelectorCase {
  std::uint16_t selector;
  std::uint16_t portBase;
  std::uint16_t port;
};

class SelectorTest : public ::testing::TestWithParam<SelectorCase> {};

TEST_P(SelectorTest, ChoosesThePort) {
  const SelectorCase c = GetParam();
  RecordingMachine machine;
  UsingMachine use(machine);
  ScriptedCamera camera(machine, c.port);
  CameraAnswers answers;
  answers.version = VersionOf(KindCorvaP);
  answers.Serve(camera);
  LinkParams params{c.selector, c.portBase};
  EXPECT_EQ(DuzUruCommand(CmdLink, &params, nullptr), ResOk);
  EXPECT_EQ(driverState.camera.cameraPort, c.port);
  EXPECT_EQ(driverState.camera.cameraKind, KindCorvaP);
  for (const PortAccess& access : machine.log) {
    EXPECT_TRUE(access.port >= c.port && access.port <= c.port + 2) << access.port;
  }
}

INSTANTIATE_TEST_SUITE_P(Selectors, SelectorTest,
                         ::testing::Values(SelectorCase{1, 0x1234, 0x3BC},
                                           SelectorCase{2, 0x1234, 0x378},
                                           SelectorCase{3, 0x1234, 0x278},
                                           SelectorCase{0, 0x2F8, 0x2F8},
                                           SelectorCase{0, 0xE800, 0xE800}));

// 4 is the first selector out of range. A good link goes first so that there is state to lose, and
// the refusal must come before any port access.
TEST_F(LinkTest, SelectorAbove3IsRefusedWithNothingChanged) {
  Head(KindCorvaA);
  ASSERT_EQ(Link(), ResOk);
  const std::size_t accesses = machine_.log.size();
  const CcdGeometry before = driverState.camera.ccdGeometry[0];
  EXPECT_EQ(Link(4, 0x300), ResBadParameter);
  EXPECT_EQ(machine_.log.size(), accesses);
  EXPECT_EQ(driverState.camera.cameraPort, kPort);
  EXPECT_EQ(driverState.camera.linkUp, 1);
  EXPECT_EQ(driverState.camera.cameraKind, KindCorvaA);
  EXPECT_EQ(std::memcmp(&before, &driverState.camera.ccdGeometry[0], sizeof before), 0);
  EXPECT_EQ(result_.cameraKind, 0xEEEE);
}

TEST_F(LinkTest, LumioLinksWithoutAnEepromRead) {
  Head(KindLumio);
  ASSERT_EQ(Link(), ResOk);
  EXPECT_EQ(result_.cameraKind, KindLumio);
  EXPECT_EQ(driverState.camera.linkUp, 1);
  EXPECT_EQ(driverState.camera.cameraKind, KindLumio);
  EXPECT_EQ(driverState.camera.maxCcd, 0);
  EXPECT_EQ(camera_.packets.size(), 1u);
  EXPECT_EQ(RowOf(driverState.camera.ccdGeometry[0]),
            (Row{320, 240, 2, 14, 0, 1, 335, 242, 0x0125}));
  EXPECT_EQ(driverState.camera.cameraControlShadow, 2);
}

TEST_F(LinkTest, CorvaPGeometry) {
  Head(KindCorvaP);
  ASSERT_EQ(Link(), ResOk);
  EXPECT_EQ(driverState.camera.maxCcd, 0);
  EXPECT_EQ(RowOf(driverState.camera.ccdGeometry[0]),
            (Row{640, 480, 17, 27, 0, 16, 683, 497, 0x0370}));
}

TEST_F(LinkTest, CorvaATakesGeometryAndGainsFromTheEeprom) {
  Head(KindCorvaA);
  ASSERT_EQ(Link(), ResOk);
  EXPECT_EQ(result_.cameraKind, KindCorvaA);
  EXPECT_EQ(driverState.camera.maxCcd, 1);
  EXPECT_EQ(camera_.packets.size(), 33u);  // the version, then 32 EEPROM bytes
  EXPECT_EQ(std::memcmp(driverState.camera.eeprom, answers_.eeprom.data(), 32), 0);
  EXPECT_EQ(RowOf(driverState.camera.ccdGeometry[0]),
            (Row{765, 510, 5, 15, 6, 15, 795, 521, 0x0245}));
  EXPECT_EQ(RowOf(driverState.camera.ccdGeometry[1]),
            (Row{190, 162, 0, 6, 1, 12, 208, 163, 0x0155}));
  // Nine 16-bit entries make the 18 bytes compared.
  const std::int16_t imagingBinning[9] = {1, 2, 3, 1, 2, 3, 1, 2, 3};
  const std::int16_t trackingBinning[9] = {1, 2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(driverState.camera.ccdGeometry[0].binning, imagingBinning, 18), 0);
  EXPECT_EQ(std::memcmp(driverState.camera.ccdGeometry[1].binning, trackingBinning, 18), 0);
}

// The version reply cannot tell B from A: with its EEPROM damaged, the same head links as A in the
// next test.
TEST_F(LinkTest, CorvaBIsKnownOnlyFromItsEeprom) {
  Head(KindCorvaB);
  ASSERT_EQ(Link(), ResOk);
  EXPECT_EQ(result_.cameraKind, KindCorvaB);
  EXPECT_EQ(driverState.camera.cameraKind, KindCorvaB);
  EXPECT_EQ(RowOf(driverState.camera.ccdGeometry[0]),
            (Row{1530, 1020, 5, 15, 6, 15, 1560, 1031, 0x0245}));
  EXPECT_EQ(RowOf(driverState.camera.ccdGeometry[1]),
            (Row{190, 162, 0, 6, 1, 12, 208, 163, 0x0155}));
}

// One flipped bit discards the kind and the gains alike, yet the link still returns ResOk, so the
// result code does not tell the caller.
TEST_F(LinkTest, DamagedEepromLinksAsCorvaAWithTheDefaultGains) {
  Head(KindCorvaB);
  answers_.eeprom[14] ^= 0x01;  // checksum no longer matches
  ASSERT_EQ(Link(), ResOk);
  EXPECT_EQ(result_.cameraKind, KindCorvaA);
  EXPECT_EQ(driverState.camera.cameraKind, KindCorvaA);
  EXPECT_EQ(driverState.camera.ccdGeometry[0].width, 765);
  EXPECT_EQ(driverState.camera.ccdGeometry[0].gain, 0x0230);
  EXPECT_EQ(driverState.camera.ccdGeometry[1].gain, 0x0130);
  EXPECT_EQ(driverState.camera.eeprom[22], '-');
}

TEST_F(LinkTest, LaterEepromVersionStillLinksWithItsOwnContents) {
  Head(KindCorvaB);
  answers_.eeprom[2] = 3;
  // Resealing makes the checksum match again; without it the changed byte would take the damaged
  // path and hide what is tested.
  test::SealEeprom(answers_.eeprom);
  ASSERT_EQ(Link(), ResOk);
  EXPECT_EQ(driverState.camera.cameraKind, KindCorvaB);
  EXPECT_EQ(driverState.camera.ccdGeometry[0].gain, 0x0245);
  // The driver's copy says 1 although the camera holds 3.
  EXPECT_EQ(driverState.camera.eeprom[2], 1);
}

TEST_F(LinkTest, OtherEepromKindLinksWithTheFallbackGeometry) {
  Head(KindCorvaA);
  // Replaced after Head, so the version reply still names a dual kind and only the EEPROM says 7.
  // The gains are still taken from it; only the geometry falls back.
  answers_.eeprom = MakeEeprom(7, 0x0245, 0x0155);
  ASSERT_EQ(Link(), ResOk);
  EXPECT_EQ(result_.cameraKind, 7);
  EXPECT_EQ(driverState.camera.cameraKind, 7);
  EXPECT_EQ(driverState.camera.maxCcd, 1);
  EXPECT_EQ(RowOf(driverState.camera.ccdGeometry[0]),
            (Row{100, 100, 0, 0, 0, 0, 100, 100, 0x0245}));
  EXPECT_EQ(RowOf(driverState.camera.ccdGeometry[1]),
            (Row{192, 164, 0, 4, 1, 12, 208, 165, 0x0155}));
}

// An unknown kind in the version reply ends the link after one packet, whereas an unknown kind in
// the EEPROM still links.
TEST_F(LinkTest, VersionNamingNoKnownKindIsUnsupported) {
  answers_.version = {0x21, 0x00};
  EXPECT_EQ(Link(), ResUnsupportedCamera);
  EXPECT_EQ(driverState.camera.linkUp, 0);
  EXPECT_EQ(camera_.packets.size(), 1u);
  EXPECT_EQ(result_.cameraKind, 0xEEEE);
}

TEST_F(LinkTest, NoAnswerIsNoCamera) {
  camera_.respond = nullptr;  // silent after the packet
  EXPECT_EQ(Link(3), ResNoCamera);
  EXPECT_EQ(driverState.camera.linkUp, 0);
  // The port is stored before the camera is asked, so the new one stays even though the link
  // fails.
  EXPECT_EQ(driverState.camera.cameraPort, 0x278);
  EXPECT_EQ(result_.cameraKind, 0xEEEE);
  EXPECT_EQ(driverState.camera.cameraControlShadow, 0);
}

// The Lumio link leaves maxCcd at 0, so the 1 found at the end comes from the failed link. It sets
// maxCcd ahead of the EEPROM read, but kind and geometry only after a complete one, so the fields
// then describe two different heads.
TEST_F(LinkTest, EepromTransferFailureIsNoCameraAfterSettingMaxCcd) {
  Head(KindLumio);
  ASSERT_EQ(Link(), ResOk);
  const CcdGeometry before = driverState.camera.ccdGeometry[0];
  Head(KindCorvaA);
  answers_.eepromSilentAt = 9;
  EXPECT_EQ(Link(), ResNoCamera);
  EXPECT_EQ(driverState.camera.linkUp, 0);
  EXPECT_EQ(driverState.camera.maxCcd, 1);
  EXPECT_EQ(driverState.camera.cameraKind, KindLumio);
  EXPECT_EQ(std::memcmp(&before, &driverState.camera.ccdGeometry[0], sizeof before), 0);
}

TEST_F(LinkTest, FailedLinkAfterASuccessKeepsTheIdentificationButRefusesCommands) {
  Head(KindCorvaA);
  ASSERT_EQ(Link(), ResOk);
  camera_.respond = nullptr;
  EXPECT_EQ(Link(), ResNoCamera);
  EXPECT_EQ(driverState.camera.cameraKind, KindCorvaA);
  EXPECT_EQ(driverState.camera.ccdGeometry[0].width, 765);
  // The kept kind and geometry do not make the camera usable: this command is refused until a link
  // succeeds again.
  CoolingStatus status{};
  EXPECT_EQ(DuzUruCommand(CmdCoolingStatus, nullptr, &status), ResNoCamera);
  answers_.Serve(camera_);
  EXPECT_EQ(Link(), ResOk);
  EXPECT_EQ(DuzUruCommand(CmdCoolingStatus, nullptr, &status), ResOk);
}

// A single-CCD link rewrites entry 0 only. Entry 1 keeps the previous camera's numbers, so maxCcd
// must be checked before relying on it.
TEST_F(LinkTest, SingleCcdAfterDualKeepsTheTrackingEntry) {
  Head(KindCorvaB);
  ASSERT_EQ(Link(), ResOk);
  Head(KindLumio);
  ASSERT_EQ(Link(), ResOk);
  EXPECT_EQ(driverState.camera.maxCcd, 0);
  EXPECT_EQ(RowOf(driverState.camera.ccdGeometry[1]),
            (Row{190, 162, 0, 6, 1, 12, 208, 163, 0x0155}));
  EXPECT_EQ(driverState.camera.ccdGeometry[0].width, 320);
}

TEST_F(LinkTest, NullResultIsAllowed) {
  Head(KindCorvaA);
  LinkParams params{2, 0};
  EXPECT_EQ(DuzUruCommand(CmdLink, &params, nullptr), ResOk);
  EXPECT_EQ(driverState.camera.linkUp, 1);
}

// The marks are set before linking; a deferred start that is waiting therefore survives a new
// link.
TEST_F(LinkTest, LeavesExposureStateAlone) {
  driverState.exposure.ccdState[0] = 2;
  driverState.exposure.commandStatus[1] = 5;
  driverState.exposure.deferredStart = 1;
  Head(KindCorvaA);
  ASSERT_EQ(Link(), ResOk);
  EXPECT_EQ(driverState.exposure.ccdState[0], 2);
  EXPECT_EQ(driverState.exposure.commandStatus[1], 5);
  EXPECT_EQ(driverState.exposure.deferredStart, 1);
}

}  // namespace
}  // namespace corva
