/*
 * Runs ReadEeprom against a scripted camera that serves a 32-byte image, and checks both the
 * returned code and the record left in the caller's buffer. The fixture routes port accesses to a
 * recording machine, and each test alters the image or the camera's replies before calling Read.
 * Bytes 0 and 1 hold the checksum, low byte first, byte 2 the version, byte 3 the kind, and the
 * text starts at byte 22. Bad data or a failed exchange puts defaults in bytes 2 to 23, while
 * bytes 24 to 31 keep whatever they held.
 */
#include <gtest/gtest.h>

#include <array>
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
using test::EepromImage;
using test::MakeEeprom;
using test::Nibbles;
using test::RecordingMachine;
using test::ScriptedCamera;
using test::SealEeprom;
using test::UsingMachine;

constexpr std::uint16_t kPort = 0x278;

// The default record, as a buffer of zeros receives it.
const EepromImage kDefaults = MakeEeprom(4, 0x0230, 0x0130, "-");

class EepromTest : public ::testing::Test {
 protected:
  EepromTest() : use_(machine_), camera_(machine_, kPort) {
    driverState.camera.cameraPort = kPort;
    answers_.Serve(camera_);
  }

  std::int16_t Read() { return ReadEeprom(4, record_.data()); }
  std::vector<std::uint8_t> Bytes(int from, int to) const {
    return {record_.begin() + from, record_.begin() + to};
  }
  // Bytes 0 and 1 are left out because the checksum also covers bytes 24 to 31, which differ from
  // test to test.
  static std::vector<std::uint8_t> DefaultBytes2To23() {
    return {kDefaults.begin() + 2, kDefaults.begin() + 24};
  }

  // Declaration order matters: use_ and camera_ are constructed from machine_, so it must come
  // first and is destroyed last.
  RecordingMachine machine_;
  UsingMachine use_;
  ScriptedCamera camera_;
  CameraAnswers answers_;
  EepromImage record_{};
};

TEST_F(EepromTest, ReadsThe32BytesInOrderOneExchangeEach) {
  answers_.eeprom = MakeEeprom(5, 0x0245, 0x0150, "SN12345");
  EXPECT_EQ(Read(), ResOk);
  EXPECT_EQ(record_, answers_.eeprom);
  ASSERT_EQ(camera_.packets.size(), 32u);
  for (unsigned address = 0; address < 32; ++address) {
    // Address 17, for example, gives 0x91, sent as the nibbles 9 and 1.
    const unsigned byte0 = 0x80 + address;  // bit 7: a read; the data byte 0
    EXPECT_EQ(camera_.packets[address],
              (Nibbles{0xA, 0x5, 0x7, 0x2, static_cast<std::uint8_t>(byte0 >> 4),
                       static_cast<std::uint8_t>(byte0 & 0xF), 0x0, 0x0}));
  }
}

TEST(EepromChecksum, IsFfffLessTheSumOfBytes2To31) {
  EepromImage image{};
  EXPECT_EQ(EepromChecksum(image.data()), 0xFFFF);
  image.fill(0xFF);
  EXPECT_EQ(EepromChecksum(image.data()), 0xFFFF - 30 * 0xFF);
  image[0] = 0;
  image[1] = 0;  // the checksum bytes are not counted
  EXPECT_EQ(EepromChecksum(image.data()), 0xFFFF - 30 * 0xFF);
}

TEST_F(EepromTest, AllZerosIsAChecksumFaultAndGivesTheDefaultRecord) {
  // Version 1, kind 4, gains 0x0130 and 0x0230, the text "-".
  EXPECT_EQ(kDefaults[0] + kDefaults[1] * 256, 0xFFFF - (1 + 4 + 0x30 + 0x01 + 0x30 + 0x02 + '-'));
  answers_.eeprom.fill(0);
  EXPECT_EQ(Read(), ResChecksum);  // computed 0xFFFF against a stored 0
  EXPECT_EQ(record_, kDefaults);
}

// The stored 0xFFFF differs from the computed 0xFFFF - 7650 = 57885. The checksum is then
// recomputed over the mixed record, defaults plus the 0xFF tail.
TEST_F(EepromTest, AllOnesIsAChecksumFaultAndKeepsTheTextTail) {
  answers_.eeprom.fill(0xFF);
  EXPECT_EQ(Read(), ResChecksum);
  EXPECT_EQ(Bytes(2, 24), DefaultBytes2To23());
  EXPECT_EQ(Bytes(24, 32), std::vector<std::uint8_t>(8, 0xFF));
  EXPECT_EQ(record_[0] + record_[1] * 256, EepromChecksum(record_.data()));
}

TEST_F(EepromTest, VersionZeroGivesTheDefaults) {
  answers_.eeprom = MakeEeprom(5, 0x0245, 0x0150, "ABCDEFGHIJ");
  answers_.eeprom[2] = 0;
  // Resealing makes the checksum match again, so the result comes from the version and not from a
  // checksum fault.
  SealEeprom(answers_.eeprom);
  EXPECT_EQ(Read(), ResEepromInvalid);
  EXPECT_EQ(Bytes(2, 24), DefaultBytes2To23());
  // A and B sat in bytes 22 and 23, which the default text "-" and its zero overwrite.
  EXPECT_EQ(Bytes(24, 32), (std::vector<std::uint8_t>{'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'}));
  EXPECT_EQ(record_[0] + record_[1] * 256, EepromChecksum(record_.data()));
}

TEST_F(EepromTest, LaterVersionIsReadAsVersion1WithEverythingElseKept) {
  answers_.eeprom = MakeEeprom(5, 0x0245, 0x0150, "SN7");
  answers_.eeprom[2] = 2;
  answers_.eeprom[14] = 0x34;
  SealEeprom(answers_.eeprom);
  EXPECT_EQ(Read(), ResEepromInvalid);
  EepromImage expected = answers_.eeprom;
  expected[2] = 1;  // the stored checksum stays that of version 2
  EXPECT_EQ(record_, expected);
}

TEST_F(EepromTest, CameraSilentAtAddress17GivesItsCodeAndTheDefaults) {
  answers_.eepromSilentAt = 17;
  // The 0x77 filler shows which bytes the call never wrote.
  record_.fill(0x77);
  EXPECT_EQ(Read(), ResRxTimeout);
  // Addresses 0 to 16 succeed and 17 fails, which makes 18 packets.
  EXPECT_EQ(camera_.packets.size(), 18u);  // no read after the failed one
  EXPECT_EQ(Bytes(2, 24), DefaultBytes2To23());
  EXPECT_EQ(Bytes(24, 32), std::vector<std::uint8_t>(8, 0x77));
  EXPECT_EQ(record_[0] + record_[1] * 256, EepromChecksum(record_.data()));
  EXPECT_EQ(driverState.camera.cameraControlShadow, 0);
}

TEST_F(EepromTest, FailureInTheTextKeepsTheTextBytesReadBeforeIt) {
  answers_.eeprom = MakeEeprom(5, 0x0245, 0x0150, "ABCDEFGHIJ");
  answers_.eepromSilentAt = 28;
  record_.fill(0x77);
  EXPECT_EQ(Read(), ResRxTimeout);
  // Bytes 24 to 27 arrived before the failure at 28; the last four still hold the filler.
  EXPECT_EQ(Bytes(24, 32), (std::vector<std::uint8_t>{'C', 'D', 'E', 'F', 0x77, 0x77, 0x77, 0x77}));
  EXPECT_EQ(record_[3], 4);
}

TEST_F(EepromTest, NakOnTheFirstByteEndsTheRead) {
  camera_.Then(test::Nak());
  EXPECT_EQ(Read(), ResNak);
  EXPECT_EQ(camera_.packets.size(), 1u);
  // Kind 4 is the default, present even though no byte was read.
  EXPECT_EQ(record_[3], 4);
}

}  // namespace
}  // namespace corva
