/*
 * Builds the bytes a scripted camera replies with. MakeEeprom lays out a record and seals it,
 * VersionOf encodes a kind, and Respond chooses the reply by packet type. An image edited after
 * MakeEeprom needs SealEeprom again for its checksum to match.
 */
#include "camera_answers.h"

namespace corva::test {

void SealEeprom(EepromImage& image) {
  unsigned sum = 0;
  for (std::size_t i = 2; i < image.size(); ++i) {
    sum += image[i];
  }
  // The sum skips the checksum's own bytes and is stored low byte first: a sum of 0x0105 gives
  // 0xFEFA, stored as FA FE.
  const unsigned checksum = 0xFFFF - sum;
  image[0] = static_cast<std::uint8_t>(checksum & 0xFF);
  image[1] = static_cast<std::uint8_t>(checksum >> 8);
}

EepromImage MakeEeprom(std::uint8_t kind, std::uint16_t imagingGain, std::uint16_t trackingGain,
                       const std::string& serial) {
  EepromImage image{};
  image[2] = 1;
  image[3] = kind;
  image[8] = static_cast<std::uint8_t>(trackingGain & 0xFF);
  image[9] = static_cast<std::uint8_t>(trackingGain >> 8);
  image[12] = static_cast<std::uint8_t>(imagingGain & 0xFF);
  image[13] = static_cast<std::uint8_t>(imagingGain >> 8);
  // Ten characters fill bytes 22 to 31, the end of the image; a shorter serial leaves zeros behind
  // it.
  for (std::size_t i = 0; i < serial.size() && i < 10; ++i) {
    image[22 + i] = static_cast<std::uint8_t>(serial[i]);
  }
  SealEeprom(image);
  return image;
}

std::vector<std::uint8_t> VersionOf(std::int32_t kind, std::uint16_t firmware) {
  unsigned top = 2;  // no known kind
  switch (kind) {
    case 4:
    case 5:
      top = 0;
      break;
    case 6:
      top = 1;
      break;
    case 8:
      top = 3;
      break;
    default:
      break;
  }
  // Kind 8 with firmware 0x123 gives 0x3123, sent high byte first.
  const unsigned word = (top << 12) | (firmware & 0xFFFu);
  return {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
}

Nibbles CameraAnswers::Respond(const Nibbles& packet) const {
  const std::uint8_t type = packet[2];
  // The first data byte spans nibbles 4 and 5, high nibble first; shorter packets count as 0.
  const unsigned byte0 = packet.size() >= 6 ? packet[4] * 16u + packet[5] : 0u;
  switch (type) {
    case 3:
      return Frame(type, cooling);
    case 6:
      return Frame(type, version);
    case 7: {
      if ((byte0 & 0x80) == 0) {
        return ack;  // a write
      }
      const unsigned address = byte0 & 0x7F;
      if (static_cast<int>(address) == eepromSilentAt || address >= eeprom.size()) {
        // An empty reply stands for silence.
        return {};
      }
      return Frame(type, {eeprom[address]});
    }
    case 9:
      return Frame(type, status);
    case 11:
      return Frame(type, {static_cast<std::uint8_t>(auxCount < 0 ? byte0 : unsigned(auxCount))});
    default:
      return ack;
  }
}

}  // namespace corva::test
