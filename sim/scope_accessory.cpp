#include "corva/sim/scope_accessory.h"

#include <array>
#include <cstddef>

namespace corva::sim {

namespace {

constexpr std::uint8_t kStart = 0xA5;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint8_t kCan = 0x18;

constexpr std::uint8_t kHandshake = 0x01;
constexpr std::uint8_t kSending = 0x02;
constexpr std::uint8_t kFirst = 0x04;
constexpr std::uint8_t kReset = 0x08;

// The accessory's command set: what data each command must carry and how it
// is answered. Numbers without a row are the extended commands, which only a
// raw packet reaches; they are answered with their data echoed.
enum class Answer : std::uint8_t { kExtended, kAcknowledge, kFixed, kAny };
enum class Data : std::uint8_t { kExact, kAtLeast };

struct Row {
  Answer answer;
  Data data;
  std::uint16_t dataLength;   // the data the packet must carry (exactly, or at least)
  std::uint16_t replyLength;  // kFixed
};

constexpr Row Ack(std::uint16_t data) { return {Answer::kAcknowledge, Data::kExact, data, 0}; }
constexpr Row Reply(std::uint16_t length) { return {Answer::kFixed, Data::kExact, 0, length}; }
constexpr Row kExtended = {Answer::kExtended, Data::kAtLeast, 0, 0};

constexpr std::array<Row, 57> kRows = {
    kExtended,
    Reply(18),
    Ack(8),
    Ack(0),
    Reply(2),                              // 0-4
    {Answer::kFixed, Data::kExact, 2, 4},  // 5
    Ack(8),
    Ack(0),
    Ack(10),
    Ack(0),
    Ack(8),  // 6-10
    Ack(2),
    Ack(2),
    Ack(4),
    Ack(2),
    Ack(0),  // 11-15
    Ack(2),
    {Answer::kAcknowledge, Data::kAtLeast, 0, 0},  // 16-17
    Ack(2),
    Ack(6),
    Reply(2),                            // 18-20
    {Answer::kAny, Data::kExact, 0, 0},  // 21
    Reply(24),
    {Answer::kAcknowledge, Data::kAtLeast, 4, 0},  // 22-23
    {Answer::kAny, Data::kExact, 6, 0},            // 24
    Reply(2),
    Ack(4),
    Ack(20),
    Reply(26),
    Reply(2),  // 25-29
    Reply(12),
    Ack(4),
    Reply(4),
    Ack(4),
    Reply(4),  // 30-34
    Reply(36),
    Reply(34),
    Reply(44),
    Ack(24),  // 35-38
    kExtended,
    kExtended,
    kExtended,
    kExtended,
    kExtended,  // 39-43
    kExtended,
    kExtended,
    kExtended,
    kExtended,                                     // 44-47
    {Answer::kAny, Data::kExact, 0, 0},            // 48
    {Answer::kAcknowledge, Data::kAtLeast, 2, 0},  // 49
    Ack(6),
    Reply(2),
    Ack(2),
    Reply(2),
    Ack(2),  // 50-54
    Ack(0),
    Ack(10),  // 55-56
};

const Row& RowOf(std::uint8_t command) {
  return command < kRows.size() ? kRows[command] : kExtended;
}

// The lengths that answers of any length run through, one after another.
constexpr std::array<std::uint16_t, 6> kAnyLengths = {5, 0, 1, 300, 64, 2};

std::uint16_t SumOf(const std::vector<std::uint8_t>& bytes, std::size_t count) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sum += bytes[i];
  }
  return static_cast<std::uint16_t>(sum);
}

std::vector<std::uint8_t> PacketOf(std::uint8_t command, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> packet;
  packet.reserve(data.size() + 6);
  packet.push_back(kStart);
  packet.push_back(command);
  packet.push_back(static_cast<std::uint8_t>(data.size()));
  packet.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  for (const std::uint8_t byte : data) {
    packet.push_back(byte);
  }
  const std::uint16_t sum = SumOf(packet, packet.size());
  packet.push_back(static_cast<std::uint8_t>(sum));
  packet.push_back(static_cast<std::uint8_t>(sum >> 8));
  return packet;
}

}  // namespace

ScopeAccessory::ScopeAccessory(const VirtualClock& clock) : clock_(clock) {}

void ScopeAccessory::SetNextAnyLength(std::uint16_t length) {
  anyLengthSet_ = true;
  nextAnyLength_ = length;
}

void ScopeAccessory::ClearRecords() {
  received_.clear();
  answers_.clear();
  resetPulses_.clear();
  controlWrites_.clear();
}

void ScopeAccessory::WriteData(std::uint8_t value) {
  CatchUp();
  // A latch takes its nibble on the rising edge of the strobe bit.
  if ((value & 0x80) != 0 && (lastWrite_ & 0x80) == 0) {
    Latch(value & 0x70, value & 0x0F);
  }
  lastWrite_ = value;
}

void ScopeAccessory::WriteControl(std::uint8_t value) { controlWrites_.push_back(value); }

std::uint8_t ScopeAccessory::ReadStatus() {
  CatchUp();
  // Bits 0 to 2 are not connected and read high; the port inverts bit 7.
  return static_cast<std::uint8_t>((line_ ? 0x00 : 0x80) | (presented_ << 3) | 0x07);
}

void ScopeAccessory::Latch(std::uint8_t group, std::uint8_t nibble) {
  switch (group) {
    case 0x20:
      data_ = nibble;
      break;
    case 0x30:
      OnControl(nibble);
      break;
    case 0x60:
      commandLatch_ = nibble;
      break;
    default:
      break;
  }
}

void ScopeAccessory::OnControl(std::uint8_t control) {
  control_ = control;
  if ((control & kReset) != 0) {
    if (!inReset_) {
      inReset_ = true;
      resetStart_ = clock_.Nanoseconds();
    }
    return;
  }
  if (inReset_) {
    inReset_ = false;
    resetPulses_.push_back(clock_.Nanoseconds() - resetStart_);
    Restart();
  }
  Schedule();
}

void ScopeAccessory::Restart() {
  line_ = false;
  presented_ = 0;
  pending_ = false;
  receiving_ = false;
  rx_.clear();
  tx_.clear();
  txAt_ = 0;
}

// A toggle of the driver's handshake bit asks the accessory to act: take the
// nibble in the data latch while the driver sends, present the next nibble
// of its answer once the driver has turned the line round.
void ScopeAccessory::Schedule() {
  const bool bit = (control_ & kHandshake) != 0;
  if (bit == line_ || pending_) {
    return;
  }
  std::uint64_t delay = responseDelay_;
  const bool replying = (control_ & kSending) == 0;
  if (fault_.kind == ScopeFaultKind::kLateByte && replying && txAt_ / 2 == fault_.index &&
      txAt_ < tx_.size()) {
    delay += fault_.delayNanoseconds;
  }
  if (fault_.kind == ScopeFaultKind::kLateNibble && replying && txAt_ == fault_.index &&
      txAt_ < tx_.size()) {
    delay += fault_.delayNanoseconds;
  }
  if (fault_.kind == ScopeFaultKind::kLateTake && !replying &&
      ((control_ & kFirst) != 0 ? 0 : nibblesTaken_) == fault_.index) {
    delay += fault_.delayNanoseconds;
  }
  pending_ = true;
  due_ = clock_.Nanoseconds() + delay;
}

void ScopeAccessory::CatchUp() {
  if (pending_ && clock_.Nanoseconds() >= due_) {
    pending_ = false;
    Act();
  }
  // An accessory that stopped following the handshake (under a fault since
  // cleared) takes it up again where the driver's bit stands.
  if (!pending_) {
    Schedule();
  }
}

void ScopeAccessory::Act() {
  const bool bit = (control_ & kHandshake) != 0;
  if (bit == line_ || inReset_) {
    return;  // the driver has moved on in the meantime
  }
  if ((control_ & kSending) != 0) {
    // The first nibble of a packet starts the count afresh: what an earlier
    // packet left in nibblesTaken_ does not count.
    const std::uint32_t taken = (control_ & kFirst) != 0 ? 0 : nibblesTaken_;
    if (fault_.kind == ScopeFaultKind::kNotReady && taken >= fault_.index) {
      return;  // the line stays where it is
    }
    TakeNibble(data_);
  } else {
    if (receiving_) {
      PacketComplete(false);  // turned round before the packet ended
    }
    if (fault_.kind == ScopeFaultKind::kNotReadyReply && txAt_ >= fault_.index) {
      return;  // the line stays where it is
    }
    presented_ = txAt_ < tx_.size() ? tx_[txAt_++] : std::uint8_t{0};
  }
  line_ = bit;
}

void ScopeAccessory::TakeNibble(std::uint8_t nibble) {
  if ((control_ & kFirst) != 0) {
    receiving_ = true;
    nibblesTaken_ = 0;
    rx_.clear();
    tx_.clear();
    txAt_ = 0;
  }
  if (!receiving_) {
    return;  // not inside a packet: nothing to keep
  }
  if (nibblesTaken_ % 2 == 0) {
    rx_.push_back(static_cast<std::uint8_t>(nibble << 4));
  } else {
    rx_.back() = static_cast<std::uint8_t>(rx_.back() | nibble);
  }
  ++nibblesTaken_;
  if (nibblesTaken_ % 2 == 0 && rx_.size() >= 4) {
    const std::size_t length = rx_[2] + (std::size_t{rx_[3]} << 8);
    if (rx_.size() == length + 6) {
      PacketComplete(true);
    }
  }
}

void ScopeAccessory::PacketComplete(bool complete) {
  receiving_ = false;
  ScopePacket packet;
  packet.bytes = rx_;
  packet.complete = complete;
  packet.sumOk = complete && SumOf(rx_, rx_.size() - 2) ==
                                 rx_[rx_.size() - 2] + (unsigned{rx_[rx_.size() - 1]} << 8);
  received_.push_back(packet);
  const std::vector<std::uint8_t> answer =
      packet.sumOk ? ApplyFault(AnswerFor(rx_)) : std::vector<std::uint8_t>{kNak};
  answers_.push_back(answer);
  tx_.clear();
  for (const std::uint8_t byte : answer) {
    tx_.push_back(static_cast<std::uint8_t>(byte >> 4));
    tx_.push_back(byte & 0x0F);
  }
  txAt_ = 0;
}

std::vector<std::uint8_t> ScopeAccessory::AnswerFor(const std::vector<std::uint8_t>& packet) {
  const std::uint8_t command = packet[1];
  const std::vector<std::uint8_t> data(packet.begin() + 4, packet.end() - 2);
  const Row& row = RowOf(command);
  const bool lengthOk =
      row.data == Data::kExact ? data.size() == row.dataLength : data.size() >= row.dataLength;
  if (packet[0] != kStart || !lengthOk) {
    return {kNak};
  }
  std::uint16_t length = row.replyLength;
  switch (row.answer) {
    case Answer::kAcknowledge:
      return {kAck};
    case Answer::kExtended:
      return PacketOf(static_cast<std::uint8_t>(command | 0x80), data);
    case Answer::kAny:
      if (anyLengthSet_) {
        length = nextAnyLength_;
        anyLengthSet_ = false;
      } else {
        length = kAnyLengths[anyCycle_++ % kAnyLengths.size()];
      }
      break;
    case Answer::kFixed:
      break;
  }
  // Readings that change from answer to answer, but the same in every run.
  std::vector<std::uint8_t> reply(length);
  for (std::size_t i = 0; i < reply.size(); ++i) {
    reply[i] = static_cast<std::uint8_t>(command * 29 + answers_.size() * 7 + i * 13 + 1);
  }
  if (command == 25) {
    reply = {0x07, 0x01};  // firmware 1.07
  }
  return PacketOf(command, reply);
}

std::vector<std::uint8_t> ScopeAccessory::ApplyFault(std::vector<std::uint8_t> answer) const {
  const bool isPacket = answer.size() >= 6;
  switch (fault_.kind) {
    case ScopeFaultKind::kNak:
      return {kNak};
    case ScopeFaultKind::kCan:
      return {kCan};
    case ScopeFaultKind::kWrongStart:
      answer[0] = static_cast<std::uint8_t>(fault_.value);
      break;
    case ScopeFaultKind::kWrongCommand:
      if (isPacket) {
        std::vector<std::uint8_t> data(answer.begin() + 4, answer.end() - 2);
        answer = PacketOf(static_cast<std::uint8_t>(fault_.value), data);
      }
      break;
    case ScopeFaultKind::kWrongLength:
      if (isPacket) {
        std::vector<std::uint8_t> data(answer.begin() + 4, answer.end() - 2);
        data.resize(fault_.value, 0x5A);
        answer = PacketOf(answer[1], data);
      }
      break;
    case ScopeFaultKind::kWrongByte:
      if (fault_.index < answer.size()) {
        answer[fault_.index] = static_cast<std::uint8_t>(answer[fault_.index] ^ fault_.value);
      }
      break;
    case ScopeFaultKind::kBadSum:
      if (isPacket) {
        ++answer[answer.size() - 2];
      }
      break;
    default:
      break;
  }
  return answer;
}

}  // namespace corva::sim
