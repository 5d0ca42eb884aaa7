/*
 * Checks the records that the CCD information command returns for each camera kind, byte for byte,
 * against a scripted camera. Ask sends one request into a prefilled buffer and the tests compare
 * the raw result with a record built by hand, so both wrong values and stray writes show. A test
 * links first and changes the scripted answers afterwards, which separates data fetched anew from
 * data kept since the link.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "camera_fixture.h"
#include "corvaa32.h"
#include "driver_state.h"

namespace corva {
namespace {

using test::Bytes;
using test::MakeEeprom;
using test::RecordBytes;
using test::SealEeprom;
using test::VersionOf;

ReadoutModeRow R(std::uint16_t mode, std::int16_t width, std::int16_t height, std::uint16_t gain,
                 std::uint32_t pixelWidth, std::uint32_t pixelHeight) {
  return {mode, width, height, gain, pixelWidth, pixelHeight};
}

CcdInfo Info(std::uint16_t firmware, std::uint16_t kind, const char* name,
             std::vector<ReadoutModeRow> rows) {
  // Zeroed as a whole before filling, because the records are compared as raw bytes and unused
  // mode rows and the rest of the name must be 0.
  CcdInfo info;
  std::memset(&info, 0, sizeof info);
  info.firmwareVersion = firmware;
  info.cameraKind = kind;
  std::strcpy(info.name, name);
  info.modeCount = static_cast<std::uint16_t>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    info.modes[i] = rows[i];
  }
  return info;
}

class CcdInfoTest : public test::CameraCommandTest {
 protected:
  std::int16_t Ask(std::int16_t request) {
    CcdInfoParams params{request};
    // The filling shows which bytes the command wrote and which it left alone.
    std::memset(result_, 0xCC, sizeof result_);
    return DuzUruCommand(CmdCcdInfo, &params, result_);
  }
  Bytes Result(std::size_t size) const { return Bytes(result_, result_ + size); }

  // Larger than the records, so a write past the end of one lands in the filling, where a test can
  // see it.
  std::uint8_t result_[400];
};

TEST_F(CcdInfoTest, CorvaAImagingHasNineModes) {
  Link(KindCorvaA, 0x0245);
  // Differs from the version given at link time, so a remembered one would fail the comparison.
  answers.version = VersionOf(KindCorvaA, 0x321);
  ASSERT_EQ(Ask(0), ResOk);
  constexpr std::uint16_t g = 0x0245;
  // Modes 1 and 2 divide both sides by 2 and 3: 765 x 510 becomes 382 x 255 and 255 x 170, rounded
  // down. Modes 3 to 5 have height 0 and bin the width only, keeping the pixel height at 0x0900.
  // Modes 6 to 8 repeat the sizes of 0 to 2.
  const CcdInfo expected =
      Info(0x321, 4, "Nerith Corva-A Dual CCD Camera",
           {R(0, 765, 510, g, 0x0900, 0x0900), R(1, 382, 255, g, 0x1800, 0x1800),
            R(2, 255, 170, g, 0x2700, 0x2700), R(3, 765, 0, g, 0x0900, 0x0900),
            R(4, 382, 0, g, 0x1800, 0x0900), R(5, 255, 0, g, 0x2700, 0x0900),
            R(6, 765, 510, g, 0x0900, 0x0900), R(7, 382, 255, g, 0x1800, 0x1800),
            R(8, 255, 170, g, 0x2700, 0x2700)});
  EXPECT_EQ(Result(sizeof(CcdInfo)), RecordBytes(expected));
  EXPECT_EQ(result_[sizeof(CcdInfo)], 0xCC);
  EXPECT_EQ(camera.packets, (std::vector<test::Nibbles>{{0xA, 0x5, 0x6, 0x0}}));
}

TEST_F(CcdInfoTest, CorvaBImagingAndTracking) {
  Link(KindCorvaB, 0x0210, 0x0140);
  ASSERT_EQ(Ask(0), ResOk);
  CcdInfo info;
  std::memcpy(&info, result_, sizeof info);
  EXPECT_EQ(info.modeCount, 9);
  EXPECT_EQ(RecordBytes(info.modes[1]), RecordBytes(R(1, 765, 510, 0x0210, 0x1800, 0x1800)));
  EXPECT_EQ(RecordBytes(info.modes[2]), RecordBytes(R(2, 510, 340, 0x0210, 0x2700, 0x2700)));
  EXPECT_STREQ(info.name, "Nerith Corva-B Dual CCD Camera");

  ASSERT_EQ(Ask(1), ResOk);
  // Request 1 takes its gain from the second CCD, 0x0140, not the 0x0210 of the first.
  const CcdInfo expected =
      Info(0x123, 5, "Nerith Corva-B Dual CCD Camera",
           {R(0, 190, 162, 0x0140, 0x1375, 0x1600), R(1, 95, 81, 0x0140, 0x2750, 0x3200)});
  EXPECT_EQ(Result(sizeof(CcdInfo)), RecordBytes(expected));
}

TEST_F(CcdInfoTest, LumioHasTwoModes) {
  Link(KindLumio);
  ASSERT_EQ(Ask(0), ResOk);
  const CcdInfo expected =
      Info(0x123, 6, "Nerith/Dovrel Lumio Camera",
           {R(0, 320, 240, 0x0125, 0x1000, 0x1000), R(1, 160, 120, 0x0125, 0x2000, 0x2000)});
  EXPECT_EQ(Result(sizeof(CcdInfo)), RecordBytes(expected));
}

TEST_F(CcdInfoTest, CorvaPHasThreeModes) {
  Link(KindCorvaP);
  ASSERT_EQ(Ask(0), ResOk);
  const CcdInfo expected =
      Info(0x123, 8, "Nerith Prototype Corva-P Camera",
           {R(0, 640, 480, 0x0370, 0x0740, 0x0740), R(1, 320, 240, 0x0370, 0x1480, 0x1480),
            R(2, 213, 160, 0x0370, 0x2220, 0x2220)});
  EXPECT_EQ(Result(sizeof(CcdInfo)), RecordBytes(expected));
}

TEST_F(CcdInfoTest, OtherKindHasNoModes) {
  answers.version = VersionOf(KindCorvaA);
  // The version exchange says Corva-A but the EEPROM says 7, and the EEPROM decides. Both requests
  // then succeed with a mode count of 0, so callers must look at the count and not at the code
  // alone.
  answers.eeprom = MakeEeprom(7);
  LinkParams params{0, kPort};
  ASSERT_EQ(DuzUruCommand(CmdLink, &params, nullptr), ResOk);
  for (const std::int16_t request : {std::int16_t{0}, std::int16_t{1}}) {
    ASSERT_EQ(Ask(request), ResOk);
    EXPECT_EQ(Result(sizeof(CcdInfo)),
              RecordBytes(Info(0x123, 7, "Nerith Corva-? CCD Camera", {})));
  }
}

TEST_F(CcdInfoTest, FirmwareVersionIsAskedAtEveryRequest) {
  Link(KindCorvaA);
  answers.version = VersionOf(KindCorvaA, 0x456);
  ASSERT_EQ(Ask(1), ResOk);
  EXPECT_EQ(result_[0] + result_[1] * 256, 0x456);
  // The failing request must not leave the earlier success in the buffer: the record comes back
  // zeroed.
  camera.respond = nullptr;  // silent from now on
  EXPECT_EQ(Ask(0), ResRxTimeout);
  EXPECT_EQ(Result(sizeof(CcdInfo)), Bytes(sizeof(CcdInfo), 0));
  EXPECT_EQ(driverState.camera.cameraControlShadow, 0);
}

struct RefusedCase {
  std::int32_t kind;
  std::int16_t request;
};

TEST_F(CcdInfoTest, RequestsTheKindDoesNotOfferAreRefusedUntouched) {
  for (const std::int32_t kind : {KindCorvaA, KindLumio, KindCorvaP}) {
    Link(kind);
    const bool single = kind != KindCorvaA;
    // Request 2 is missing from the dual list and 3 from the single one, as those are the ones
    // each side does offer.
    const std::vector<std::int16_t> refused =
        single ? std::vector<std::int16_t>{1, 2, 4, -1} : std::vector<std::int16_t>{3, 4, -1};
    for (const std::int16_t request : refused) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " request " + std::to_string(request));
      EXPECT_EQ(Ask(request), ResBadParameter);
      EXPECT_EQ(Result(sizeof result_), Bytes(sizeof result_, 0xCC));
    }
    // The refusals are decided from the linked kind alone, without asking the camera.
    EXPECT_TRUE(camera.packets.empty());
  }
}

// Lays the record out by hand in its field order: byte 5, the words, byte 4, then the text with
// its terminator. It ends there, as the driver leaves the rest of the text field unwritten.
Bytes EepromInfoBytes(std::uint16_t byte5, std::vector<std::uint16_t> words, std::uint16_t byte4,
                      const std::string& text) {
  Bytes bytes = RecordBytes(byte5);
  for (const std::uint16_t word : words) {
    const Bytes w = RecordBytes(word);
    bytes.insert(bytes.end(), w.begin(), w.end());
  }
  const Bytes b4 = RecordBytes(byte4);
  bytes.insert(bytes.end(), b4.begin(), b4.end());
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

TEST_F(CcdInfoTest, EepromExtrasComeFromAFreshRead) {
  Link(KindCorvaA);
  const Bytes linked(driverState.camera.eeprom, driverState.camera.eeprom + 32);
  answers.eeprom = MakeEeprom(4, 0x0245, 0x0155, "SN42");
  answers.eeprom[4] = 7;
  answers.eeprom[5] = 9;
  const std::uint8_t words[8] = {0x11, 0x01, 0x22, 0x02, 0x33, 0x03, 0x44, 0x04};
  std::memcpy(answers.eeprom.data() + 14, words, sizeof words);
  // Sealed after the last change; with a stale checksum the driver would report the defaults
  // instead of these values.
  SealEeprom(answers.eeprom);
  ASSERT_EQ(Ask(2), ResOk);
  const Bytes expected = EepromInfoBytes(9, {0x0111, 0x0222, 0x0333, 0x0444}, 7, "SN42");
  EXPECT_EQ(Result(expected.size()), expected);
  EXPECT_EQ(result_[expected.size()], 0xCC);  // the text field past its end as it was
  EXPECT_EQ(camera.packets.size(), 32u);
  // The fresh read goes to the caller only. The copy from the link stays as it was, although the
  // camera now answers differently.
  EXPECT_EQ(Bytes(driverState.camera.eeprom, driverState.camera.eeprom + 32), linked);
}

TEST_F(CcdInfoTest, EepromTextOfTenCharactersIsTerminated) {
  Link(KindCorvaB);
  answers.eeprom = MakeEeprom(5, 0x0245, 0x0155, "ABCDEFGHIJ");
  ASSERT_EQ(Ask(2), ResOk);
  // Ten characters and the terminator fill the text field completely, so here the whole record can
  // be compared.
  EXPECT_EQ(Result(sizeof(EepromInfo)), EepromInfoBytes(0, {0, 0, 0, 0}, 0, "ABCDEFGHIJ"));
}

TEST_F(CcdInfoTest, DamagedEepromReportsTheDefaults) {
  Link(KindCorvaA);
  answers.eeprom[4] = 7;  // the checksum no longer matches
  // A bad checksum is not an error to the caller: the code is ResOk, and only the default contents
  // give it away.
  ASSERT_EQ(Ask(2), ResOk);
  const Bytes expected = EepromInfoBytes(0, {0, 0, 0, 0}, 0, "-");
  EXPECT_EQ(Result(expected.size()), expected);
}

TEST_F(CcdInfoTest, UnreadableEepromReportsPlaceholdersAndTheCode) {
  Link(KindCorvaA);
  // Reads 0 to 5 are sent and the last stays unanswered, six packets. Byte 4 had arrived by then,
  // yet the record holds the placeholder 1 and nothing from the partial read.
  answers.eepromSilentAt = 5;
  ASSERT_EQ(Ask(2), ResRxTimeout);
  const Bytes expected = EepromInfoBytes(0, {0, 0, 0, 0}, 1, "-");
  EXPECT_EQ(Result(expected.size()), expected);
  EXPECT_EQ(camera.packets.size(), 6u);
}

TEST_F(CcdInfoTest, StatusCodesOfTheSingleCcdKinds) {
  Link(KindLumio);
  answers.status = {0x65, 0x1F};
  ASSERT_EQ(Ask(3), ResOk);
  // The second word agrees with bits 5 and 6 of the first status byte: (0x65 & 0x60) >> 5 = 3, and
  // 0x40 below gives 2.
  EXPECT_EQ(Result(4), (Bytes{2, 0, 3, 0}));
  EXPECT_EQ(result_[4], 0xCC);
  EXPECT_EQ(camera.packets, (std::vector<test::Nibbles>{{0xA, 0x5, 0x9, 0x0}}));

  Link(KindCorvaP);
  answers.status = {0x40, 0x00};
  ASSERT_EQ(Ask(3), ResOk);
  EXPECT_EQ(Result(4), (Bytes{1, 0, 2, 0}));

  answers.status = {0x40, 0x00, 0x00};  // a dual-CCD length
  EXPECT_EQ(Ask(3), ResBadLength);
  // On a reply of the wrong length both words are 0, even though the first byte alone would have
  // given 2.
  EXPECT_EQ(Result(4), (Bytes{0, 0, 0, 0}));
}

}  // namespace
}  // namespace corva
