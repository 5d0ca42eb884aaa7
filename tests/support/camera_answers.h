// A camera head's answers to every request, for command tests over the
// scripted camera: the version, the EEPROM image, status and cooling bytes,
// and an acknowledgement for everything else.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "scripted_camera.h"

namespace corva::test {

using EepromImage = std::array<std::uint8_t, 32>;

// A well-formed EEPROM record (version 1, checksum right).
EepromImage MakeEeprom(std::uint8_t kind, std::uint16_t imagingGain = 0x0230,
                       std::uint16_t trackingGain = 0x0130, const std::string& serial = "-");
// Stores the right checksum into bytes 0-1.
void SealEeprom(EepromImage& image);

struct CameraAnswers {
  // Reply bytes of PktGetVersion: the top nibble names the kind (0: Corva-A
  // or -B, 1: Lumio, 3: Corva-P).
  std::vector<std::uint8_t> version = {0x01, 0x23};
  EepromImage eeprom = MakeEeprom(4);
  int eepromSilentAt = -1;  // the read of this address goes unanswered
  std::vector<std::uint8_t> status = {0x00, 0x00, 0x09};
  std::vector<std::uint8_t> cooling = {0x00, 0x00, 0x00, 0x00, 0x00};
  int auxCount = -1;  // the count reported for PktAuxBytes; -1: the count sent
  Nibbles ack = Ack();

  Nibbles Respond(const Nibbles& packet) const;
  // Makes the camera answer from here once its script has run out.
  void Serve(ScriptedCamera& camera) const {
    camera.respond = [this](const Nibbles& packet) { return Respond(packet); };
  }
};

// The version bytes of each kind as the firmware reports it.
std::vector<std::uint8_t> VersionOf(std::int32_t kind, std::uint16_t firmware = 0x123);

}  // namespace corva::test
