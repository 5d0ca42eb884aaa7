// Exposure control against a scripted camera head: start, end and the status
// query, the deferred start, the status words and the delays at the end of an
// exposure (timed on a virtual interval timer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "camera_fixture.h"
#include "camera_link.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "readout_traffic.h"
#include "scripted_camera.h"

namespace corva {
namespace {

using test::Ack;
using test::Nak;
using test::Nibbles;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kDeferBit = 0x80000000u;
constexpr std::uint16_t kSkipDelay = 0x8000;

// Strobed bytes that count what the clocks did.
constexpr std::uint8_t kImagingTransfer = 0x9A;   // 0x10:10, one row of the imaging CCD
constexpr std::uint8_t kTrackingClearRow = 0x8B;  // 0x00:11, one row of a tracking clear
constexpr std::uint8_t kTrackingTransfer = 0x8F;  // 0x00:15

class ExposureTest : public test::CameraCommandTest {
 protected:
  ExposureTest() {
    // Channel 2 and the system control port on a virtual clock of one
    // microsecond per port read; the camera head answers the rest.
    auto head = machine.reader;
    machine.reader = [this, head](std::uint16_t port) -> std::uint8_t {
      ++microseconds_;
      if (port == 0x42) {
        const auto count = static_cast<std::uint16_t>(
            0xFFFF - static_cast<std::uint32_t>(static_cast<double>(microseconds_) * 2.386364));
        const bool high = timerHigh_;
        timerHigh_ = !timerHigh_;
        return static_cast<std::uint8_t>(high ? count >> 8 : count & 0xFF);
      }
      if (port == 0x61) {
        gateReads_.push_back(microseconds_);
        packetsAtGate_.push_back(Packets().size());
        return 0;
      }
      const bool busySelected = !machine.log.empty() && machine.log.back().value == 0x00;
      if (port == kPort + 1 && busyStuck && busySelected) {
        return 0x80;
      }
      return head(port);
    };
  }

  void SetUp() override { Link(KindCorvaA); }

  // The packets the head took whole since the last Forget.
  std::vector<Nibbles> Packets() const {
    std::vector<Nibbles> whole;
    for (std::size_t i = packetMark_; i < camera.packets.size(); ++i) {
      if (camera.packets[i].size() >= 4) {
        whole.push_back(camera.packets[i]);
      }
    }
    return whole;
  }
  // Strobes of one latch byte since the last Forget (each latch write
  // strobes its byte twice).
  std::size_t Strobes(std::uint8_t strobed) const {
    std::size_t count = 0;
    for (std::size_t i = logMark_; i < machine.log.size(); ++i) {
      const test::PortAccess& a = machine.log[i];
      count += a.kind == test::PortAccess::kOut && a.port == kPort && a.value == strobed ? 1 : 0;
    }
    return count;
  }
  // Latch writes (group + nibble) since the last Forget.
  std::vector<std::uint8_t> Latches() const {
    std::vector<std::uint8_t> latches;
    for (std::size_t i = logMark_ + 1; i < machine.log.size(); ++i) {
      const test::PortAccess& a = machine.log[i];
      const test::PortAccess& before = machine.log[i - 1];
      if (a.kind == test::PortAccess::kOut && a.port == kPort && (a.value & 0x80) != 0 &&
          before.value != a.value) {
        latches.push_back(static_cast<std::uint8_t>(a.value & 0x7F));
      }
    }
    return latches;
  }
  std::vector<int> PacketTypes() const {
    std::vector<int> types;
    for (const Nibbles& p : Packets()) {
      types.push_back(p[2]);
    }
    return types;
  }

  // The delays made on channel 2, in microseconds, each with the number of
  // packets taken before it began.
  std::vector<double> Delays() const {
    std::vector<double> delays;
    for (std::size_t i = 0; i + 1 < gateReads_.size(); i += 2) {
      delays.push_back(static_cast<double>(gateReads_[i + 1] - gateReads_[i]));
    }
    return delays;
  }
  std::size_t PacketsBeforeDelay(std::size_t delay) const { return packetsAtGate_[2 * delay]; }

  // Forgets the traffic so far. The head's own record stays: it follows the
  // start of a packet by the edge of control bit 2, which the tracking CCD's
  // operations leave set.
  void Forget() {
    packetMark_ = camera.packets.size();
    logMark_ = machine.log.size();
    gateReads_.clear();
    packetsAtGate_.clear();
  }

  // Status reply of a dual-CCD head.
  void Status(unsigned imaging, unsigned tracking, bool hold = false, std::uint8_t byte = 9) {
    answers.status = {static_cast<std::uint8_t>(imaging | tracking << 2),
                      static_cast<std::uint8_t>(hold ? 0x04 : 0x00), byte};
  }

  std::int16_t Start(std::uint16_t ccd, std::uint32_t time = 100, std::uint16_t shutter = 0) {
    StartParams p{ccd, time, 1, shutter};
    return DuzUruCommand(CmdStartExposure, &p, nullptr);
  }
  std::int16_t End(std::uint16_t word) {
    EndParams p{word};
    return DuzUruCommand(CmdEndExposure, &p, nullptr);
  }
  std::uint16_t Query(std::int16_t command, std::int16_t* result = nullptr) {
    QueryParams p{command};
    QueryResult r{0xBEEF};
    const std::int16_t code = DuzUruCommand(CmdQueryStatus, &p, &r);
    if (result != nullptr) {
      *result = code;
    } else {
      EXPECT_EQ(code, ResOk) << "query " << command;
    }
    return r.status;
  }

  bool busyStuck = false;

 private:
  std::size_t packetMark_ = 0;
  std::size_t logMark_ = 0;
  std::uint64_t microseconds_ = 0;
  bool timerHigh_ = false;
  std::vector<std::uint64_t> gateReads_;
  std::vector<std::size_t> packetsAtGate_;
};

void ExpectNear(const std::vector<double>& delays, const std::vector<double>& wanted) {
  ASSERT_EQ(delays.size(), wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_LT(std::abs(delays[i] - wanted[i]), wanted[i] * 0.02) << "delay " << i;
  }
}

// ---- Start --------------------------------------------------------------------

TEST_F(ExposureTest, ImagingStartSetsTheOutputsClearsFourTimesStartsAndChecks) {
  Status(1, 0);
  ASSERT_EQ(Start(0), ResOk);
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktControlOutputs, PktStartExposure, PktStatus}));
  EXPECT_EQ(Packets()[0], (Nibbles{0xA, 0x5, 0x8, 0x1, 0x1, 0x8}));  // fan, LED 2
  EXPECT_EQ(Packets()[1], (Nibbles{0xA, 0x5, 0x0, 0x4, 0, 0, 0, 0, 6, 4, 0, 1}));
  // Four passes over the 521 lines, and the calibration's row.
  EXPECT_EQ(Strobes(kImagingTransfer), 2u * (4 * 521 + 1));
  EXPECT_EQ(driverState.exposure.ccdState[0], 2);
  EXPECT_EQ(Query(CmdStartExposure), 0x0002);
  Status(0, 0);
  EXPECT_EQ(Query(CmdStartExposure), 0x0003);
}

TEST_F(ExposureTest, TrackingStartLightsTheOtherLedAndClearsTheTrackingCcd) {
  ASSERT_EQ(Start(1, 70000, 1), ResOk);
  EXPECT_EQ(Packets()[0], (Nibbles{0xA, 0x5, 0x8, 0x1, 0x1, 0xC}));  // LED 3
  // The tracking CCD's time is limited to 16 bits, after the shutter's 11.
  EXPECT_EQ(Packets()[1], (Nibbles{0xA, 0x5, 0x0, 0x4, 0, 0, 0xF, 0xF, 0xF, 0xF, 0x1, 0x5}));
  EXPECT_EQ(Strobes(kTrackingClearRow), 2u * 4 * 163);
  EXPECT_EQ(Strobes(kImagingTransfer), 0u);
  EXPECT_EQ(driverState.exposure.shutterFlag, 1);
  Status(0, 1);
  EXPECT_EQ(Query(CmdStartExposure), 0x0008);
}

TEST_F(ExposureTest, TrackingStartsInQuickSuccessionClearInOnePass) {
  machine.millisecondStep = 0;
  ASSERT_EQ(Start(1), ResOk);
  machine.milliseconds += 3 * 55;
  Forget();
  ASSERT_EQ(Start(1), ResOk);
  EXPECT_EQ(Strobes(kTrackingClearRow), 2u * 163);
  machine.milliseconds += 10 * 55;
  Forget();
  ASSERT_EQ(Start(1), ResOk);
  EXPECT_EQ(Strobes(kTrackingClearRow), 2u * 4 * 163);
}

TEST_F(ExposureTest, StatusByteOutsideSevenToElevenIsAFirmwareStateButTheCcdExposes) {
  for (const int byte : {6, 12}) {
    Status(1, 0, false, static_cast<std::uint8_t>(byte));
    EXPECT_EQ(Start(0), ResFirmwareState) << byte;
    EXPECT_EQ(driverState.exposure.ccdState[0], 2);
    driverState.exposure.ccdState[0] = 0;
  }
  for (const int byte : {7, 11}) {
    Status(1, 0, false, static_cast<std::uint8_t>(byte));
    EXPECT_EQ(Start(0), ResOk) << byte;
  }
}

TEST_F(ExposureTest, FailedStartPacketLeavesTheCcdIdle) {
  camera.Then(Ack());  // the outputs
  camera.Then(Nak());  // the start
  EXPECT_EQ(Start(0), ResNak);
  EXPECT_EQ(driverState.exposure.ccdState[0], 0);
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktControlOutputs, PktStartExposure}));
}

TEST_F(ExposureTest, FailedOutputsExchangeStopsTheStartBeforeTheClear) {
  answers.ack = Nak();
  EXPECT_EQ(Start(0), ResNak);
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktControlOutputs}));
  EXPECT_EQ(Strobes(kImagingTransfer), 0u);
  EXPECT_EQ(driverState.exposure.outputs.led, 2);
}

TEST_F(ExposureTest, FailedClearSendsNoStart) {
  driverState.readout.offsetImaging = 55;
  busyStuck = true;
  EXPECT_EQ(Start(0), ResAdTimeout);
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktControlOutputs}));
  EXPECT_EQ(driverState.exposure.ccdState[0], 0);
  EXPECT_EQ(driverState.readout.offsetImaging, 55);
}

TEST_F(ExposureTest, SingleCcdStartCalibratesAndStartsWithoutOutputsOrCheck) {
  Link(KindCorvaP);
  ASSERT_EQ(Start(0, 0x80000000u | 250), ResOk);  // no deferral on a single-CCD camera
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktStartExposure}));
  EXPECT_EQ(Packets()[0], (Nibbles{0xA, 0x5, 0x0, 0x4, 0, 0, 0, 0, 0xF, 0xA, 0, 1}));
  // The calibration opens with 0x00:4, and 0x00:4 comes again just before the
  // packet's start bit.
  const std::vector<std::uint8_t> latches = Latches();
  const auto packetStart = std::find(latches.begin(), latches.end(), 0x34);
  ASSERT_NE(packetStart, latches.end());
  ASSERT_GE(packetStart - latches.begin(), 3);
  EXPECT_EQ(latches[1], 0x04);  // after the dispatcher's 0x60:1
  EXPECT_EQ(*(packetStart - 1), 0x04);
  EXPECT_EQ(driverState.exposure.ccdState[0], 2);
  EXPECT_EQ(driverState.exposure.deferredStart, 0);
  EXPECT_EQ(driverState.exposure.commandStatus[CmdStartExposure], 0x0002);
}

// A dual-CCD head whose EEPROM names a kind of its own: a start calibrates
// with the Corva-P routine, over the line of the CCD it starts (the second
// CCD's 208 pixels, not the first CCD's 100), and makes no status check.
TEST_F(ExposureTest, OtherKindCalibratesOverTheLineOfTheCcdItStarts) {
  answers.version = test::VersionOf(KindCorvaA);
  answers.eeprom = test::MakeEeprom(7, 0x0245, 0x0155);
  LinkParams link{0, kPort};
  ASSERT_EQ(DuzUruCommand(CmdLink, &link, nullptr), ResOk);
  ASSERT_EQ(driverState.camera.cameraKind, 7);
  Forget();
  ASSERT_EQ(Start(1), ResOk);
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktStartExposure}));
  // Twice 208 pixels: 41 bursts and 6 singles; then 2 pulses and 25 samples.
  EXPECT_EQ(Strobes(0xB8), 2u * (41 + 6 + 2 + 25));
  EXPECT_EQ(driverState.exposure.ccdState[1], 2);
}

TEST_F(ExposureTest, StartOnAMissingCcdChangesNothing) {
  Link(KindLumio);
  driverState.exposure.commandStatus[CmdStartExposure] = 0x1234;
  EXPECT_EQ(Start(1), ResBadParameter);
  EXPECT_TRUE(Packets().empty());
  EXPECT_EQ(driverState.exposure.commandStatus[CmdStartExposure], 0x1234);
}

// ---- Deferred start ---------------------------------------------------------------

TEST_F(ExposureTest, DeferredStartWaitsForTheHoldFlagDumpingALinePerQuery) {
  ASSERT_EQ(Start(0, kDeferBit | 100), ResOk);
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktControlOutputs}));
  EXPECT_EQ(driverState.exposure.commandStatus[CmdStartExposure],
            static_cast<std::int16_t>(0x8000));

  Status(0, 0, true);
  for (int query = 0; query < 2; ++query) {
    Forget();
    EXPECT_EQ(Query(CmdStartExposure), 0x8000);
    EXPECT_EQ(PacketTypes(), (std::vector<int>{PktStatus}));
    EXPECT_EQ(Strobes(kImagingTransfer), 2u);  // one line dumped
  }

  Status(1, 0, false);
  Forget();
  EXPECT_EQ(Query(CmdStartExposure), 0x0002);
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktStatus, PktStartExposure, PktStatus}));
  EXPECT_EQ(Packets()[1], (Nibbles{0xA, 0x5, 0x0, 0x4, 0, 0, 0, 0, 6, 4, 0, 1}));
  EXPECT_EQ(driverState.exposure.deferredStart, 0);
}

TEST_F(ExposureTest, DeferredTrackingStart) {
  Status(0, 1);
  ASSERT_EQ(Start(1, kDeferBit | 100), ResOk);
  Forget();
  EXPECT_EQ(Query(CmdStartExposure), 0x0008);
  EXPECT_EQ(Strobes(kTrackingTransfer), 2u);  // its line dumped first
}

TEST_F(ExposureTest, DeferredStartThatFailsInTheQueryIsNotRetried) {
  ASSERT_EQ(Start(0, kDeferBit | 100), ResOk);
  Forget();
  camera.Then(test::Frame(PktStatus, {0, 0, 9}));
  camera.Then(Nak());
  std::int16_t result = ResOk;
  EXPECT_EQ(Query(CmdStartExposure, &result), 0x0000);
  EXPECT_EQ(result, ResNak);
  EXPECT_EQ(driverState.exposure.ccdState[0], 0);
  Forget();
  EXPECT_EQ(Query(CmdStartExposure), 0x0000);
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktStatus}));
}

TEST_F(ExposureTest, AnyLaterStartDropsADeferredOne) {
  ASSERT_EQ(Start(0, kDeferBit | 100), ResOk);
  ASSERT_EQ(Start(1), ResOk);
  EXPECT_EQ(driverState.exposure.deferredStart, 0);
  Status(0, 1);
  EXPECT_EQ(Query(CmdStartExposure), 0x0008);

  // A later deferred start replaces the waiting one.
  ASSERT_EQ(Start(0, kDeferBit | 100), ResOk);
  ASSERT_EQ(Start(1, kDeferBit | 300), ResOk);
  EXPECT_EQ(driverState.exposure.deferredCcd, 1);
  const std::uint32_t deferredTime =
      driverState.exposure.deferredParams.exposureTime;  // a packed field
  EXPECT_EQ(deferredTime, kDeferBit | 300);
}

// A deferred start whose preparation failed is not armed: no later query may
// start an exposure on a CCD that was never cleared.
TEST_F(ExposureTest, DeferredStartWhosePreparationFailedIsNotArmed) {
  ASSERT_EQ(Start(1, kDeferBit | 100), ResOk);  // an older deferral, dropped below
  answers.ack = Nak();
  EXPECT_EQ(Start(0, kDeferBit | 100), ResNak);
  EXPECT_EQ(driverState.exposure.deferredStart, 0);

  answers.ack = Ack();
  busyStuck = true;
  EXPECT_EQ(Start(0, kDeferBit | 100), ResAdTimeout);
  EXPECT_EQ(driverState.exposure.deferredStart, 0);
  busyStuck = false;

  Forget();
  EXPECT_EQ(Query(CmdStartExposure), 0x0000);
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktStatus}));
}

TEST_F(ExposureTest, DeferredStartSurvivesAnEnd) {
  ASSERT_EQ(Start(0, kDeferBit | 100), ResOk);
  ASSERT_EQ(End(kSkipDelay | 0), ResOk);
  EXPECT_EQ(driverState.exposure.deferredStart, 1);
  EXPECT_EQ(Query(CmdStartExposure), 0x0002);
}

// ---- End ------------------------------------------------------------------------

TEST_F(ExposureTest, ImagingEndLowersThePhasesSetsTheOutputsWaitsAndDumpsTheTopLines) {
  Link(KindCorvaB);
  ASSERT_EQ(Start(0, 100, 1), ResOk);
  Forget();
  ASSERT_EQ(End(0), ResOk);
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktEndExposure, PktControlOutputs}));
  EXPECT_EQ(Packets()[0], (Nibbles{0xA, 0x5, 0x1, 0x1, 0x0, 0x0}));
  EXPECT_EQ(Packets()[1], (Nibbles{0xA, 0x5, 0x8, 0x1, 0x1, 0x4}));  // LED 1
  const std::vector<std::uint8_t> latches = Latches();
  EXPECT_EQ(*std::find_if(latches.begin(), latches.end(),
                          [](std::uint8_t l) { return (l & 0xF0) == 0x10; }),
            0x10);  // the vertical phases lowered first
  ExpectNear(Delays(), {10000, 300000});
  EXPECT_EQ(PacketsBeforeDelay(0), 1u);
  EXPECT_EQ(PacketsBeforeDelay(1), 2u);
  EXPECT_EQ(Strobes(kImagingTransfer), 2u * 5);  // the five top lines
  EXPECT_EQ(driverState.exposure.ccdState[0], 0);
  EXPECT_EQ(Query(CmdStartExposure), 0x0000);
}

TEST_F(ExposureTest, EndDelayIsLongerWithoutShutterCodeOneAndSkippedWithBit15) {
  ASSERT_EQ(Start(0, 100, 0), ResOk);
  Forget();
  ASSERT_EQ(End(0), ResOk);
  ExpectNear(Delays(), {10000, 423500});

  Forget();
  ASSERT_EQ(End(kSkipDelay | 0), ResOk);
  ExpectNear(Delays(), {10000});
}

TEST_F(ExposureTest, TrackingEndWaitsOnlyAfterTheOutputs) {
  ASSERT_EQ(Start(1, 100, 1), ResOk);
  Forget();
  ASSERT_EQ(End(1), ResOk);
  ExpectNear(Delays(), {300000});
  EXPECT_EQ(PacketsBeforeDelay(0), 2u);
  EXPECT_EQ(Strobes(kTrackingTransfer), 0u);  // no top lines to dump
  EXPECT_EQ(driverState.exposure.ccdState[1], 0);
}

TEST_F(ExposureTest, SingleCcdEndDumpsWithoutOutputsOrDelays) {
  Link(KindLumio);
  ASSERT_EQ(Start(0), ResOk);
  driverState.readout.subtractLine[0] = 9000;
  Forget();
  ASSERT_EQ(End(0), ResOk);
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktEndExposure}));
  EXPECT_EQ(Packets()[0], (Nibbles{0xA, 0x5, 0x1, 0x0}));
  EXPECT_TRUE(Delays().empty());
  EXPECT_EQ(Strobes(0x96), 2u * 2);  // 0x10:6, the two top lines
  EXPECT_EQ(driverState.readout.subtractLine[0], 0);
  EXPECT_EQ(driverState.exposure.ccdState[0], 0);
}

TEST_F(ExposureTest, EndOfAMissingCcdIsRefused) {
  Link(KindCorvaP);
  EXPECT_EQ(End(kSkipDelay | 1), ResBadParameter);
  EXPECT_TRUE(Packets().empty());
}

TEST_F(ExposureTest, EndOfACcdNeverStartedStillEndsAndDumps) {
  ASSERT_EQ(End(kSkipDelay | 0), ResOk);
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktEndExposure, PktControlOutputs}));
  EXPECT_EQ(Strobes(kImagingTransfer), 2u * 5);
}

TEST_F(ExposureTest, EndFailures) {
  driverState.exposure.ccdState[0] = 3;
  camera.Then(Nak());
  EXPECT_EQ(End(kSkipDelay | 0), ResNak);
  EXPECT_EQ(PacketTypes(), (std::vector<int>{PktEndExposure}));
  EXPECT_EQ(driverState.exposure.ccdState[0], 3);

  camera.Then(Ack());
  camera.Then(Nak());
  EXPECT_EQ(End(kSkipDelay | 0), ResNak);
  EXPECT_EQ(driverState.exposure.ccdState[0], 3);

  // A dump that times out still leaves the CCD idle.
  busyStuck = true;
  EXPECT_EQ(End(kSkipDelay | 0), ResAdTimeout);
  EXPECT_EQ(driverState.exposure.ccdState[0], 0);
}

// ---- Status query -------------------------------------------------------------

TEST_F(ExposureTest, ExposureStatusWordCarriesBothCcds) {
  Status(1, 1);
  ASSERT_EQ(Start(0), ResOk);
  ASSERT_EQ(Start(1), ResOk);
  EXPECT_EQ(Query(CmdStartExposure), 0x000A);
  Status(0, 1);
  EXPECT_EQ(Query(CmdStartExposure), 0x000B);
  Status(0, 0);
  EXPECT_EQ(Query(CmdStartExposure), 0x000F);
}

TEST_F(ExposureTest, QueryOutsideTheCommandsIsRefusedAndLeavesTheResult) {
  for (const int command : {-1, 28}) {
    QueryParams p{static_cast<std::int16_t>(command)};
    QueryResult r{0xBEEF};
    EXPECT_EQ(DuzUruCommand(CmdQueryStatus, &p, &r), ResBadParameter);
    EXPECT_EQ(r.status, 0xBEEF);
  }
  EXPECT_TRUE(Packets().empty());
}

TEST_F(ExposureTest, CommandsWithoutAStatusWordReadZeroWithoutAnExchange) {
  for (const int command : {0, 2, 5, 27}) {
    EXPECT_EQ(Query(static_cast<std::int16_t>(command)), 0);
  }
  EXPECT_TRUE(Packets().empty());
}

struct WordCase {
  int kind;
  std::int16_t command;
  Bytes status;
  std::uint16_t word;
};

void PrintTo(const WordCase& c, std::ostream* os) {
  *os << "kind " << c.kind << " command " << c.command;
}

class StatusWords : public ExposureTest, public ::testing::WithParamInterface<WordCase> {};

TEST_P(StatusWords, AreComposedFromTheStatusReply) {
  Link(GetParam().kind);
  answers.status = GetParam().status;
  EXPECT_EQ(Query(GetParam().command), GetParam().word);
  EXPECT_EQ(driverState.exposure.commandStatus[GetParam().command],
            static_cast<std::int16_t>(GetParam().word));
}

INSTANTIATE_TEST_SUITE_P(
    Words, StatusWords,
    ::testing::Values(
        WordCase{KindCorvaA, CmdActivateRelays, {0x00, 0x90, 0x09}, 0x9},  // relays 0 and 3
        WordCase{KindCorvaA, CmdActivateRelays, {0x00, 0x60, 0x09}, 0x6},
        WordCase{KindCorvaA, CmdPulses, {0x00, 0x06, 0x09}, 0x8001},  // pulses and hold
        WordCase{KindLumio, CmdPulses, {0x14, 0x00}, 0x000A},         // pulse code 5
        // fan, shutter state 1, LED state 2, status byte 8
        WordCase{KindCorvaA, CmdControlOutputs, {0x90, 0x01, 0x08}, 0x1308},
        WordCase{KindCorvaA, CmdAuxMode, {0x00, 0x00, 0x09}, 1},
        WordCase{KindCorvaA, CmdAuxMode, {0x00, 0x04, 0x09}, 0}));

TEST_F(ExposureTest, FailedStatusExchangeReturnsTheStoredWord) {
  answers.status = {0x00, 0x90, 0x09};
  EXPECT_EQ(Query(CmdActivateRelays), 0x9);
  camera.Then(Nak());
  std::int16_t result = ResOk;
  EXPECT_EQ(Query(CmdActivateRelays, &result), 0x9);
  EXPECT_EQ(result, ResNak);

  Status(1, 0);
  ASSERT_EQ(Start(0), ResOk);
  camera.Then(Nak());
  EXPECT_EQ(Query(CmdStartExposure, &result), 0x0002);
  EXPECT_EQ(result, ResNak);
}

}  // namespace
}  // namespace corva
