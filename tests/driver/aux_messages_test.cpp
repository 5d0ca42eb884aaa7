/*
 * Sends the auxiliary commands through DuzUruCommand to a scripted camera and compares the packets
 * it recorded, nibble by nibble, with the bytes expected. The tests set the camera's replies in
 * answers or queue a refusal with camera.Then, and read camera.packets afterwards, which stays
 * empty when a command is refused before any exchange. Each test starts linked as KindCorvaA.
 * Where a result word must survive a failure it is filled with 0xEEEE first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera_fixture.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "scripted_camera.h"

namespace corva {
namespace {

using test::BytesToNibbles;
using test::Nak;
using test::Nibbles;
using Bytes = std::vector<std::uint8_t>;

// The PktAuxBytes packet that carries these message bytes.
Nibbles AuxPacket(const Bytes& message) {
  // Four fixed nibbles, two for the count and two for each byte, high nibble first: a message of 3
  // bytes makes 4 + 2 + 6 = 12.
  Nibbles packet{0xA, 0x5, 0xB, 0x0};
  const Nibbles count = BytesToNibbles({static_cast<std::uint8_t>(message.size())});
  const Nibbles bytes = BytesToNibbles(message);
  packet.insert(packet.end(), count.begin(), count.end());
  packet.insert(packet.end(), bytes.begin(), bytes.end());
  return packet;
}

class AuxMessagesTest : public test::CameraCommandTest {
 protected:
  void SetUp() override { Link(KindCorvaA); }
};

TEST_F(AuxMessagesTest, PositionMessageCarriesBothAxesAndItsChecksum) {
  AuxPositionParams position{1, 2};
  ASSERT_EQ(DuzUruCommand(CmdAuxPosition, &position, nullptr), ResOk);
  // Written out in full, independent of AuxPacket. The last byte is the sum of the others: A5 + 10
  // + 05 + 01 + 00 + 01 + 00 + 02 = BE.
  const Nibbles expected = {0xA, 0x5, 0xB, 0x0, 0x0, 0x9, 0xA, 0x5, 0x1, 0x0, 0x0, 0x5,
                            0x0, 0x1, 0x0, 0x0, 0x0, 0x1, 0x0, 0x0, 0x0, 0x2, 0xB, 0xE};
  EXPECT_EQ(camera.packets, (std::vector<Nibbles>{expected}));
  EXPECT_EQ(driverState.exposure.aux.auxLength, 9);
  EXPECT_EQ(Bytes(driverState.exposure.aux.auxMessage, driverState.exposure.aux.auxMessage + 9),
            (Bytes{0xA5, 0x10, 0x05, 0x01, 0x00, 0x01, 0x00, 0x02, 0xBE}));
}

TEST_F(AuxMessagesTest, PositionChecksumKeepsTheLow8Bits) {
  AuxPositionParams position{0xFFFF, 0xFFFF};
  ASSERT_EQ(DuzUruCommand(CmdAuxPosition, &position, nullptr), ResOk);
  // The eight bytes add up to 0x4B7, of which B7 is kept.
  EXPECT_EQ(camera.packets[0], AuxPacket({0xA5, 0x10, 0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xB7}));
}

TEST_F(AuxMessagesTest, ShortCountFromTheCameraIsAMismatch) {
  // One less than the 9 bytes of the position message; the mode message has 6, so 5 fails below
  // and 6 passes.
  answers.auxCount = 8;
  AuxPositionParams position{1, 2};
  EXPECT_EQ(DuzUruCommand(CmdAuxPosition, &position, nullptr), ResAuxMismatch);
  EXPECT_EQ(camera.packets.size(), 1u);  // no retry
  answers.auxCount = 5;
  AuxModeParams mode{0};
  EXPECT_EQ(DuzUruCommand(CmdAuxMode, &mode, nullptr), ResAuxMismatch);
  answers.auxCount = 6;
  EXPECT_EQ(DuzUruCommand(CmdAuxMode, &mode, nullptr), ResOk);
}

TEST_F(AuxMessagesTest, ModeMessageMapsTheModeToItsCode) {
  // Modes 0 to 3 become the codes 3, 4, 2 and 1 in the fifth byte. The other bytes stay the same,
  // so the checksum is B9 plus the code.
  const Bytes messages[4] = {
      {0xA5, 0x10, 0x02, 0x02, 0x03, 0xBC},
      {0xA5, 0x10, 0x02, 0x02, 0x04, 0xBD},
      {0xA5, 0x10, 0x02, 0x02, 0x02, 0xBB},
      {0xA5, 0x10, 0x02, 0x02, 0x01, 0xBA},
  };
  for (std::uint16_t value = 0; value < 4; ++value) {
    // Empties the record so that packets[0] belongs to this pass.
    camera.ClearRecord();
    AuxModeParams mode{value};
    ASSERT_EQ(DuzUruCommand(CmdAuxMode, &mode, nullptr), ResOk);
    EXPECT_EQ(camera.packets[0], AuxPacket(messages[value]));
    EXPECT_EQ(driverState.exposure.aux.auxLength, 6);
  }
}

TEST_F(AuxMessagesTest, ModeAbove3IsRefusedWithNoExchange) {
  // The first value past the range and the largest one.
  for (const std::uint16_t value : {std::uint16_t{4}, std::uint16_t{0xFFFF}}) {
    AuxModeParams mode{value};
    EXPECT_EQ(DuzUruCommand(CmdAuxMode, &mode, nullptr), ResBadParameter);
  }
  EXPECT_TRUE(camera.packets.empty());
}

TEST_F(AuxMessagesTest, FailedExchangeGivesItsCode) {
  camera.Then(Nak());
  AuxPositionParams position{1, 2};
  EXPECT_EQ(DuzUruCommand(CmdAuxPosition, &position, nullptr), ResNak);
  EXPECT_EQ(driverState.camera.cameraControlShadow, 0);
}

TEST_F(AuxMessagesTest, SendPassesTheCallersBytesAndReportsTheCameraCount) {
  AuxSendParams send{};
  send.auxCount = 3;
  send.bytes[0] = 0x12;
  send.bytes[1] = 0x34;
  send.bytes[2] = 0xFE;
  answers.auxCount = 200;  // not compared with the count sent
  AuxCountResult count{0xEEEE};
  ASSERT_EQ(DuzUruCommand(CmdAuxSend, &send, &count), ResOk);
  EXPECT_EQ(camera.packets[0], AuxPacket({0x12, 0x34, 0xFE}));
  EXPECT_EQ(count.count, 200);
}

TEST_F(AuxMessagesTest, SendOfNoBytes) {
  std::uint8_t record[2] = {0, 0};  // only the count
  AuxCountResult count{0xEEEE};
  answers.auxCount = 7;
  ASSERT_EQ(DuzUruCommand(CmdAuxSend, record, &count), ResOk);
  EXPECT_EQ(camera.packets[0], (Nibbles{0xA, 0x5, 0xB, 0x0, 0x0, 0x0}));
  EXPECT_EQ(count.count, 7);
}

TEST_F(AuxMessagesTest, SendOf255Bytes) {
  AuxSendParams send{};
  send.auxCount = 255;
  for (int i = 0; i < 255; ++i) {
    send.bytes[i] = static_cast<std::uint8_t>(i);
  }
  AuxCountResult count{};
  ASSERT_EQ(DuzUruCommand(CmdAuxSend, &send, &count), ResOk);
  // 4 + 2 + 2 * 255 nibbles.
  EXPECT_EQ(camera.packets[0].size(), 516u);
  EXPECT_EQ(count.count, 255);
}

TEST_F(AuxMessagesTest, SendOfMoreThan255BytesIsRefusedWithNothingSent) {
  // The low byte comes first and is zero, so a look at that byte alone would take this for an
  // empty message.
  std::uint8_t record[2] = {0x00, 0x01};  // 256
  AuxCountResult count{0xEEEE};
  EXPECT_EQ(DuzUruCommand(CmdAuxSend, record, &count), ResBadParameter);
  EXPECT_TRUE(camera.packets.empty());
  EXPECT_EQ(count.count, 0xEEEE);
}

TEST_F(AuxMessagesTest, FailedSendLeavesTheResultWord) {
  camera.Then(Nak());
  std::uint8_t record[3] = {1, 0, 0x42};
  AuxCountResult count{0xEEEE};
  EXPECT_EQ(DuzUruCommand(CmdAuxSend, record, &count), ResNak);
  EXPECT_EQ(count.count, 0xEEEE);
}

TEST_F(AuxMessagesTest, StatusReportsTheHoldFlag) {
  AuxStatusResult hold{0xEEEE};
  // The flag is the bit worth 4 in the second byte. It is set here, and in the second reply it is
  // the only bit clear.
  answers.status = {0x00, 0x04, 0x09};
  ASSERT_EQ(DuzUruCommand(CmdAuxStatus, nullptr, &hold), ResOk);
  EXPECT_EQ(hold.holdFlag, 1);
  EXPECT_EQ(camera.packets[0], (Nibbles{0xA, 0x5, 0x9, 0x0}));
  answers.status = {0xFF, 0xFB, 0xFF};
  ASSERT_EQ(DuzUruCommand(CmdAuxStatus, nullptr, &hold), ResOk);
  EXPECT_EQ(hold.holdFlag, 0);

  camera.Then(Nak());
  // Filled again, since the call before left a 0 that would hide a write.
  hold.holdFlag = 0xEEEE;
  EXPECT_EQ(DuzUruCommand(CmdAuxStatus, nullptr, &hold), ResNak);
  EXPECT_EQ(hold.holdFlag, 0xEEEE);
}

TEST_F(AuxMessagesTest, StatusOnLumioIsAlwaysClear) {
  // Links again in place of the link from SetUp. Every status bit is set in the reply, and the
  // flag still has to read 0.
  Link(KindLumio);
  answers.status = {0xFF, 0xFF};
  AuxStatusResult hold{0xEEEE};
  ASSERT_EQ(DuzUruCommand(CmdAuxStatus, nullptr, &hold), ResOk);
  EXPECT_EQ(hold.holdFlag, 0);
}

}  // namespace
}  // namespace corva
