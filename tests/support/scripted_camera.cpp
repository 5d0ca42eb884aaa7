#include "scripted_camera.h"

namespace corva::test {

Nibbles Ack() { return {0x0, 0x6}; }
Nibbles Nak() { return {0x1, 0x5}; }
Nibbles Can() { return {0x1, 0x8}; }

Nibbles BytesToNibbles(const std::vector<std::uint8_t>& bytes) {
  Nibbles nibbles;
  for (const std::uint8_t byte : bytes) {
    nibbles.push_back(static_cast<std::uint8_t>(byte >> 4));
    nibbles.push_back(static_cast<std::uint8_t>(byte & 0x0F));
  }
  return nibbles;
}

Nibbles Frame(std::uint8_t type, const std::vector<std::uint8_t>& bytes) {
  Nibbles nibbles{0xA, 0x5, type, static_cast<std::uint8_t>(bytes.size())};
  const Nibbles data = BytesToNibbles(bytes);
  nibbles.insert(nibbles.end(), data.begin(), data.end());
  return nibbles;
}

std::vector<std::uint8_t> LatchWrites(const RecordingMachine& machine, std::uint16_t port) {
  std::vector<std::uint8_t> latches;
  bool second = false;
  for (const std::uint8_t byte : machine.Writes(port)) {
    if ((byte & 0x80) == 0) {
      continue;
    }
    if (!second) {
      latches.push_back(static_cast<std::uint8_t>(byte & 0x7F));
    }
    second = !second;
  }
  return latches;
}

Nibbles LatchNibbles(const RecordingMachine& machine, std::uint16_t port, std::uint8_t group) {
  Nibbles nibbles;
  for (const std::uint8_t latch : LatchWrites(machine, port)) {
    if ((latch & 0x70) == group) {
      nibbles.push_back(static_cast<std::uint8_t>(latch & 0x0F));
    }
  }
  return nibbles;
}

ScriptedCamera::ScriptedCamera(RecordingMachine& machine, std::uint16_t port)
    : machine_(machine), port_(port) {
  machine_.reader = [this](std::uint16_t p) { return Read(p); };
}

void ScriptedCamera::ClearRecord() {
  Sync();
  machine_.log.clear();
  seen_ = 0;
  packets.clear();
  inPacket_ = false;
}

std::uint8_t ScriptedCamera::Read(std::uint16_t port) {
  Sync();
  if (port == port_ + 1) {
    Act();
    return static_cast<std::uint8_t>((line_ << 7) | (presented_ << 3));
  }
  if (port == 0x42) {
    // Channel 2 counting down fast, read low byte then high byte.
    if (!timerHigh_) {
      timer_ = static_cast<std::uint16_t>(timer_ - 0x2000);
    }
    const std::uint8_t byte =
        timerHigh_ ? static_cast<std::uint8_t>(timer_ >> 8) : static_cast<std::uint8_t>(timer_);
    timerHigh_ = !timerHigh_;
    return byte;
  }
  if (port == 0x61) {
    return 0;
  }
  return 0xFF;
}

// Follows the driver's writes since the last look: strobed latch bytes on the
// data register, and the speaker gate.
void ScriptedCamera::Sync() {
  for (; seen_ < machine_.log.size(); ++seen_) {
    const PortAccess& access = machine_.log[seen_];
    if (access.kind != PortAccess::kOut) {
      continue;
    }
    if (access.port == 0x61 && (access.value & 3) == 3) {
      ++beeps_;
    }
    if (access.port != port_ || (access.value & 0x80) == 0) {
      continue;
    }
    const int group = (access.value >> 4) & 7;
    const auto nibble = static_cast<std::uint8_t>(access.value & 0x0F);
    if (group == 3) {
      OnControl(nibble);
    }
    latches_[group] = nibble;
  }
}

void ScriptedCamera::OnControl(std::uint8_t nibble) {
  const std::uint8_t before = latches_[3];
  if ((nibble & 4) != 0 && (nibble & 1) == 0) {
    // The start bit with the handshake bit at rest: whatever went before is
    // over and the camera waits, line low, for a packet. The readout engine
    // holds the start bit through its tracking-CCD operations, so this may
    // come many times, or with no packet after it.
    line_ = 0;
    inPacket_ = false;
    replying_ = false;
  }
  if (((nibble ^ before) & 1) != 0) {
    toggledAt_ = Now();
    if ((nibble & 5) == 5) {
      StartPacket();  // the first nibble, handed over under the start bit
    }
  }
}

void ScriptedCamera::StartPacket() {
  // A new packet: the camera starts over with its line low.
  line_ = 0;
  inPacket_ = true;
  replying_ = false;
  replyIndex_ = 0;
  packets.emplace_back();
  if (!script_.empty()) {
    current_ = std::move(script_.front());
    script_.pop_front();
  } else {
    current_ = Exchange{};
    current_.takeNibbles = -2;  // the reply comes from `respond`, once the packet is in
  }
}

bool ScriptedCamera::PacketComplete() const {
  const Nibbles& packet = packets.back();
  if (packet.size() < 4) {
    return false;
  }
  if (packet[2] == 11) {
    return packet.size() >= 6 && packet.size() == 6u + 2u * (packet[4] * 16u + packet[5]);
  }
  return packet.size() == 4u + 2u * packet[3];
}

void ScriptedCamera::Act() {
  const int bit = latches_[3] & 1;
  if (!inPacket_ || bit == line_) {
    return;
  }
  if (!replying_) {
    Nibbles& packet = packets.back();
    if (current_.takeNibbles >= 0 &&
        packet.size() >= static_cast<std::size_t>(current_.takeNibbles)) {
      return;  // fallen silent
    }
    if (Now() < toggledAt_ + current_.takeDelay) {
      return;
    }
    packet.push_back(latches_[2]);
    line_ = bit;
    if (PacketComplete()) {
      replying_ = true;
      if (current_.takeNibbles == -2) {
        current_ = Exchange{};
        if (respond) {
          current_.reply = respond(packet);
        }
      }
    }
    return;
  }
  if (replyIndex_ >= current_.reply.size()) {
    return;  // nothing more to say
  }
  const std::uint32_t delay =
      replyIndex_ < current_.replyDelays.size() ? current_.replyDelays[replyIndex_] : 0;
  if (Now() < toggledAt_ + delay) {
    return;
  }
  presented_ = current_.reply[replyIndex_++];
  line_ = bit;
  if (replyIndex_ == current_.reply.size()) {
    replyEndedAt_ = Now();
  }
}

}  // namespace corva::test
