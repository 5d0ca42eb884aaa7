// The entry points against devices that speak the protocols correctly but
// take every choice from the fuzzer: a camera head on 0x378 (its
// microcontroller's replies, status bytes, EEPROM, version and kind, and the
// converter's busy times and A/D words) and a telescope accessory on 0x3BC
// (its replies and their lengths). Either may fault at any nibble of any
// exchange: stop taking nibbles, never answer, answer late, answer a wrong
// byte, type, length or sum. Time is virtual: every port access costs the
// access time, a read of the millisecond counter 50 us, a read of the
// interval timer 1 ms (so that the driver's long delays take a few hundred
// reads), and the counter starts where the input says, the 32-bit wrap
// included. Once the device bytes run out the devices behave: no faults,
// quick answers, replies of zeros and a status byte of 9.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corva/machine.h"
#include "fuzz_caller.h"

namespace {

using corva::fuzz::ByteStream;

constexpr std::uint16_t kCameraBase = 0x378;
constexpr std::uint16_t kScopeBase = 0x3BC;
constexpr std::uint64_t kTick = 55'000'000;  // ns

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;

// The virtual clock and the device bytes, shared by both devices.
struct Bench {
  // Both devices draw from this one stream, so the order of draws decides what each input byte
  // means. Adding, removing or moving a draw changes how existing inputs play out.
  ByteStream choices;
  std::uint64_t now = 0;  // ns
  std::uint8_t Choice(std::uint8_t otherwise) {
    return choices.Empty() ? otherwise : choices.Byte();
  }
};

// ---- The camera head ------------------------------------------------------------

class Camera {
 public:
  explicit Camera(Bench& bench) : bench_(&bench) {}

  // Assigning a fresh Camera puts every field back to its initializer while keeping the bench
  // pointer, so nothing from the previous input survives.
  void Start() {
    *this = Camera(*bench_);
    const std::uint8_t config = bench_->Choice(0);
    dual_ = (config & 3) != 1 && (config & 3) != 2;
    // The low two config bits pick the head: 1 gives kind code 1 and 2 gives code 3, both with
    // two-byte status replies; 0 and 3 give a dual head whose code is the high nibble. Config 0x53
    // is thus a dual head with code 5.
    const std::uint8_t kindCode = (config & 3) == 1 ? 1 : (config & 3) == 2 ? 3 : (config >> 4);
    version_[0] = static_cast<std::uint8_t>(kindCode << 4 | bench_->Choice(1));
    version_[1] = bench_->Choice(0x21);
    responseDelay_ = (config & 4) != 0 ? 50'000 : 3'000;
    for (std::size_t i = 0; i < eeprom_.size(); ++i) {
      eeprom_[i] = bench_->Choice(0);
    }
    if ((config & 8) == 0) {
      // A record that checks: 0xFFFF less the sum of bytes 2 to 31.
      unsigned sum = 0;
      for (std::size_t i = 2; i < eeprom_.size(); ++i) {
        sum += eeprom_[i];
      }
      // The 30 bytes sum to at most 7650, so this cannot go below zero. A sum of 0x10 gives
      // 0xFFEF, stored low byte first as EF FF.
      const auto checksum = static_cast<std::uint16_t>(0xFFFF - sum);
      eeprom_[0] = static_cast<std::uint8_t>(checksum);
      eeprom_[1] = static_cast<std::uint8_t>(checksum >> 8);
    }
    // The busy line may stick for good at any pulse, however deep into a
    // clear or a line (0: never).
    const unsigned low = bench_->Choice(0);
    // The low byte is drawn in a statement of its own because the operands of | have no fixed
    // evaluation order; two draws in one expression could swap the bytes.
    stickAfterPulses_ = low | unsigned{bench_->Choice(0)} << 8;
  }

  void WriteData(std::uint8_t value) {
    data_ = value;
    // With bit 7 set, bits 4 to 6 select one of eight latches and the low nibble is its new value:
    // 0xB5 puts 5 into latch 3. No edge is needed, since Latch ignores a value that is already
    // there.
    if ((value & 0x80) != 0) {
      Latch(static_cast<std::uint8_t>(value >> 4 & 7), static_cast<std::uint8_t>(value & 0x0F));
    }
  }

  std::uint8_t ReadData() const { return data_; }

  std::uint8_t ReadStatus() {
    // Bit 1 of the control latch chooses what the status port shows: the serial link's handshake
    // line and nibble, or the converter's busy line and A/D nibble. A link change becomes visible
    // only when a read finds its time has come.
    if ((latches_[3] & 2) != 0) {
      if (bench_->now >= lineAt_) {
        line_ = nextLine_;
        nibble_ = nextNibble_;
      }
      return static_cast<std::uint8_t>((line_ ? 0x80u : 0u) | unsigned{nibble_} << 3);
    }
    const bool busy = stuck_ || busyReads_ > 0;
    // Busy time is counted in status reads, not nanoseconds, so each read here uses one up. Reads
    // made while the link is selected do not.
    if (busy) {
      --busyReads_;
    }
    // Bits 4 and 5 of the last data byte select the nibble. Data 0x20 gives a shift of 8, so a
    // word of 0x0464 yields 4 and the status bits 0x20.
    const unsigned nibble = adWord_ >> (data_ >> 2 & 0x0C) & 0x0F;
    return static_cast<std::uint8_t>((busy ? 0x80u : 0u) | nibble << 3);
  }

 private:
  enum class Link : std::uint8_t { kIdle, kReceiving, kAwaitTurnaround, kReplying, kSilent };
  enum Fault : std::uint8_t {
    kNone,
    kStall,
    kNoReply,
    kReplyByte,
    kWrongType,
    kWrongLength,
    kLateReply,
    kLatePacket,
    kDropReply
  };

  void Latch(std::uint8_t group, std::uint8_t nibble) {
    const std::uint8_t previous = latches_[group];
    if (previous == nibble) {
      return;
    }
    latches_[group] = nibble;
    // Only the control latch causes action. The others just hold their value, so a nibble for the
    // link must be in latch 2 before the handshake bit is toggled.
    if (group == 3) {
      OnControl(previous, nibble);
    }
  }

  void OnControl(std::uint8_t previous, std::uint8_t control) {
    const unsigned changed = previous ^ control;
    // A rising bit 3 clocks the converter. This is separate from the link, whose state is touched
    // only when one of the lower three bits changes.
    if ((changed & 8) != 0 && (control & 8) != 0) {
      Pulse();
    }
    if ((changed & 7) == 0) {
      return;
    }
    // Must be set before any of the branches below, because Present copies it as the level with
    // which the head will answer.
    handshakeBit_ = (control & 1) != 0;
    // Control 4 opens a packet and control 0 drops the link to idle, from whatever state it was
    // in. Those two are thus the ways out of kSilent; for other values only a change of the
    // handshake bit counts.
    if (control == 4) {
      StartPacket();
    } else if (control == 0) {
      link_ = Link::kIdle;
      Present(nextNibble_, responseDelay_);
    } else if ((changed & 1) != 0) {
      Toggle();
    }
  }

  // The converter: each pulse sets the busy line for a few status reads (or
  // for good) and latches a new A/D word.
  void Pulse() {
    if (stickAfterPulses_ != 0 && ++pulses_ >= stickAfterPulses_) {
      stuck_ = true;
    }
    const std::uint8_t busy = bench_->Choice(0);
    // Most draws give 0 to 3 busy reads. From 0xF8 up they give 200 to 550 in steps of 50: 0xFA
    // makes 300.
    busyReads_ = busy < 0xF8 ? busy % 4 : 200 + (busy & 7) * 50;
    const unsigned low = bench_->Choice(0x64);
    adWord_ = static_cast<std::uint16_t>(low | unsigned{bench_->Choice(0x04)} << 8);
  }

  // Schedules the next line level and nibble. A change already due is applied first, since nobody
  // may have read the port since then; one that is not yet due is replaced.
  void Present(std::uint8_t nibble, std::uint64_t delay) {
    if (bench_->now >= lineAt_) {
      line_ = nextLine_;
      nibble_ = nextNibble_;
    }
    nextLine_ = handshakeBit_;
    nextNibble_ = static_cast<std::uint8_t>(nibble & 0x0F);
    lineAt_ = bench_->now + delay;
  }

  std::uint64_t Late() {
    // At most eight ticks and 255 ms, 695 ms in all.
    return kTick * (bench_->Choice(0) % 9) + std::uint64_t{bench_->Choice(0)} * 1'000'000;
  }

  void StartPacket() {
    link_ = Link::kReceiving;
    rxCount_ = 0;
    rxExpected_ = 4;
    const std::uint8_t f = bench_->Choice(0);
    // A quarter of the byte values bring a fault, and the low three bits spread them over all
    // eight kinds: 0xC5 gives 6, kLateReply. The fault lasts for this packet and is drawn anew at
    // the next.
    fault_ = f < 0xC0 ? kNone : static_cast<Fault>(1 + (f & 7));
    faultNibble_ = bench_->Choice(0) % 24;
    faultValue_ = bench_->Choice(0);
    faultDelay_ = fault_ == kLateReply || fault_ == kLatePacket ? Late() : 0;
    Present(nextNibble_, responseDelay_);
  }

  void Toggle() {
    switch (link_) {
      case Link::kReceiving:
        TakeNibble(latches_[2]);
        break;
      case Link::kAwaitTurnaround:
        // The first toggle after a complete packet already asks for the first reply nibble, so it
        // goes straight on into the replying case.
        link_ = Link::kReplying;
        txAt_ = 0;
        [[fallthrough]];
      case Link::kReplying:
        if (txAt_ < txCount_) {
          // The divisor is one more than the reply length, so a remainder equal to the length
          // leaves the reply whole. In a two-nibble reply, fault nibble 4 drops the second nibble,
          // and 5 drops none.
          if (fault_ == kDropReply && txAt_ == faultNibble_ % (txCount_ + 1)) {
            link_ = Link::kSilent;
            return;
          }
          const bool late = fault_ == kLateReply && txAt_ == faultNibble_ % (txCount_ + 1);
          Present(tx_[static_cast<std::size_t>(txAt_)], late ? faultDelay_ : responseDelay_);
          ++txAt_;
        }
        break;
      case Link::kIdle:
      case Link::kSilent:
        break;
    }
  }

  void TakeNibble(std::uint8_t nibble) {
    const int index = rxCount_;
    // Returning without Present leaves the handshake line at its old level, which the caller sees
    // as a head that has stopped taking nibbles.
    if (fault_ == kStall && index == faultNibble_) {
      link_ = Link::kSilent;
      return;
    }
    if (rxCount_ < static_cast<int>(rx_.size())) {
      rx_[static_cast<std::size_t>(rxCount_++)] = static_cast<std::uint8_t>(nibble & 0x0F);
    }
    // The fourth nibble is the data length in bytes, so length 3 makes 4 + 6 = 10 nibbles. Type 11
    // with length 0 is the long form: two more nibbles carry an 8-bit count, for at most 6 + 510 =
    // 516 nibbles, which fits rx_.
    if (index == 3) {
      rxExpected_ = rx_[2] == 11 && nibble == 0 ? 6 : 4 + 2 * nibble;
    } else if (index == 5 && rx_[2] == 11 && rx_[3] == 0) {
      rxExpected_ = 6 + 2 * (rx_[4] * 16 + rx_[5]);
    }
    const bool late = fault_ == kLatePacket && index == faultNibble_;
    Present(nextNibble_, late ? faultDelay_ : responseDelay_);
    // The last nibble has already been acknowledged above. The reply is only prepared here, and
    // goes out when the next toggle arrives.
    if (rxCount_ >= rxExpected_) {
      CompletePacket();
    }
  }

  void ReplyByte(std::uint8_t byte) {
    tx_[0] = static_cast<std::uint8_t>(byte >> 4);
    tx_[1] = static_cast<std::uint8_t>(byte & 0x0F);
    txCount_ = 2;
  }

  // Builds the same layout the head receives: A, 5, type, length, then each byte with its high
  // nibble first. tx_ has room for 8 data bytes; the callers here send at most 5.
  void ReplyFrame(std::uint8_t type, int count, const std::uint8_t* defaults) {
    tx_[0] = 0xA;
    tx_[1] = 0x5;
    tx_[2] = type;
    tx_[3] = static_cast<std::uint8_t>(count);
    for (int i = 0; i < count; ++i) {
      const std::uint8_t byte = defaults != nullptr ? defaults[i] : bench_->Choice(0);
      tx_[static_cast<std::size_t>(4 + 2 * i)] = static_cast<std::uint8_t>(byte >> 4);
      tx_[static_cast<std::size_t>(5 + 2 * i)] = static_cast<std::uint8_t>(byte & 0x0F);
    }
    txCount_ = 4 + 2 * count;
  }

  void CompletePacket() {
    link_ = Link::kAwaitTurnaround;
    const std::uint8_t type = rx_[2];
    const auto byteAt = [this](int i) {
      return static_cast<std::uint8_t>(rx_[static_cast<std::size_t>(4 + 2 * i)] << 4 |
                                       rx_[static_cast<std::size_t>(5 + 2 * i)]);
    };
    if (rx_[0] != 0xA || rx_[1] != 0x5) {
      ReplyByte(kNak);
    } else {
      switch (type) {
        case 3: {
          // Draws inside a braced list are made from left to right, so the input bytes map to
          // these fields in a fixed order.
          const std::uint8_t cooling[5] = {bench_->Choice(1), bench_->Choice(0x80),
                                           bench_->Choice(0x60), bench_->Choice(0x60),
                                           bench_->Choice(0)};
          ReplyFrame(type, 5, cooling);
          break;
        }
        case 6:
          ReplyFrame(type, 2, version_.data());
          break;
        case 7:
          // Bit 7 of the first data byte asks for the EEPROM byte at the address in the low five
          // bits. Without it the packet is only acknowledged and eeprom_ stays unchanged.
          if ((byteAt(0) & 0x80) != 0) {
            ReplyFrame(type, 1, &eeprom_[byteAt(0) & 31u]);
          } else {
            ReplyByte(kAck);
          }
          break;
        case 9: {
          // All three bytes are drawn even when a two-byte frame leaves out the last, so the
          // number of draws does not depend on the head.
          const std::uint8_t status[3] = {bench_->Choice(0), bench_->Choice(0), bench_->Choice(9)};
          ReplyFrame(type, dual_ ? 3 : 2, status);
          break;
        }
        case 11: {
          const std::uint8_t count = bench_->Choice(byteAt(0));
          ReplyFrame(type, 1, &count);
          break;
        }
        case 0:
        case 1:
        case 2:
        case 4:
        case 5:
        case 8:
          ReplyByte(kAck);
          break;
        default:
          ReplyByte(kNak);
          break;
      }
    }
    // Faults are applied to the finished reply. Wrong type and wrong length need a frame, so a
    // bare acknowledgement of two nibbles passes unchanged.
    switch (fault_) {
      case kNoReply:
        link_ = Link::kSilent;
        break;
      case kReplyByte:
        ReplyByte(faultValue_);
        break;
      case kWrongType:
        if (txCount_ >= 4) {
          tx_[2] = static_cast<std::uint8_t>(faultValue_ & 0x0F);
        }
        break;
      case kWrongLength:
        if (txCount_ >= 4) {
          // The number of bytes sent and the number announced come from the same value by
          // different rules, so they may disagree: 13 announces 13 bytes but sends one, while 3
          // announces and sends three.
          const int length = faultValue_ % 6;
          for (int i = txCount_; i < 4 + 2 * length; ++i) {
            tx_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bench_->Choice(0) & 0x0F);
          }
          tx_[3] = static_cast<std::uint8_t>(faultValue_ & 0x0F);
          txCount_ = 4 + 2 * length;
        }
        break;
      default:
        break;
    }
  }

  Bench* bench_;
  bool dual_ = true;
  std::array<std::uint8_t, 2> version_{};
  std::array<std::uint8_t, 32> eeprom_{};
  std::uint64_t responseDelay_ = 3'000;

  std::uint8_t data_ = 0;
  std::array<std::uint8_t, 8> latches_{};
  int busyReads_ = 0;
  unsigned stickAfterPulses_ = 0;
  unsigned pulses_ = 0;
  bool stuck_ = false;
  std::uint16_t adWord_ = 0;

  Link link_ = Link::kIdle;
  bool handshakeBit_ = false;
  bool line_ = false;
  std::uint8_t nibble_ = 0;
  bool nextLine_ = false;
  std::uint8_t nextNibble_ = 0;
  std::uint64_t lineAt_ = 0;
  std::array<std::uint8_t, 520> rx_{};
  int rxCount_ = 0;
  int rxExpected_ = 4;
  std::array<std::uint8_t, 20> tx_{};
  int txCount_ = 0;
  int txAt_ = 0;

  Fault fault_ = kNone;
  int faultNibble_ = 0;
  std::uint8_t faultValue_ = 0;
  std::uint64_t faultDelay_ = 0;
};

// ---- The telescope accessory ------------------------------------------------------

class Scope {
 public:
  explicit Scope(Bench& bench) : bench_(&bench) {}

  void Start() {
    *this = Scope(*bench_);
    responseDelay_ = (bench_->Choice(0) & 1) != 0 ? 40'000 : 2'000;
  }

  void WriteData(std::uint8_t value) {
    // A handshake that has come due must be settled with the old data and control latches before
    // this write changes them.
    CatchUp();
    // Unlike the camera, this device latches only on a rising bit 7: 0x25 followed by 0xA5 stores
    // data nibble 5. Changing the low bits while bit 7 stays high does nothing.
    if ((value & 0x80) != 0 && (lastWrite_ & 0x80) == 0 && (value & 0x70) == 0x20) {
      data_ = value & 0x0F;
    } else if ((value & 0x80) != 0 && (lastWrite_ & 0x80) == 0 && (value & 0x70) == 0x30) {
      OnControl(value & 0x0F);
    }
    lastWrite_ = value;
  }

  std::uint8_t ReadStatus() {
    CatchUp();
    // The port reads bit 7 inverted; bits 0 to 2 are not connected.
    return static_cast<std::uint8_t>((line_ ? 0x00 : 0x80) | presented_ << 3 | 0x07);
  }

 private:
  enum Fault : std::uint8_t {
    kNone,
    kNotReady,
    kAnswerByte,
    kWrongCommand,
    kWrongLength,
    kBadSum,
    kLate
  };

  // Control bit 0 is the handshake level, bit 1 says that the PC is sending, bit 2 marks the first
  // nibble of a packet and bit 3 holds the device in reset. A changed handshake level is only
  // scheduled here; CatchUp carries it out.
  void OnControl(std::uint8_t control) {
    control_ = control;
    if ((control & 8) != 0) {
      inReset_ = true;
      return;
    }
    // The state is cleared when reset is released, not when it begins. A handshake bit already
    // high in the releasing write then differs from the low line and starts an exchange at once.
    if (inReset_) {
      inReset_ = false;
      line_ = false;
      presented_ = 0;
      pending_ = false;
      receiving_ = false;
      tx_.clear();
    }
    const bool bit = (control_ & 1) != 0;
    // Only one handshake may be outstanding. control_ has been updated all the same, so CatchUp
    // acts on the newest levels.
    if (bit == line_ || pending_) {
      return;
    }
    std::uint64_t delay = responseDelay_;
    if (fault_ == kLate && (control_ & 2) == 0 && txAt_ == faultAt_) {
      delay += faultDelay_;
    }
    pending_ = true;
    due_ = bench_->now + delay;
  }

  void CatchUp() {
    if (!pending_ || bench_->now < due_) {
      return;
    }
    pending_ = false;
    const bool bit = (control_ & 1) != 0;
    // The handshake bit may have gone back, or reset begun, before the delay ran out; the exchange
    // is then dropped.
    if (bit == line_ || inReset_) {
      return;
    }
    if ((control_ & 2) != 0) {
      if ((control_ & 4) != 0) {
        StartPacket();
      }
      if (fault_ == kNotReady && taken_ >= faultAt_) {
        return;  // the line stays where it is
      }
      TakeNibble(data_);
    } else {
      // Turning round to read before the packet is complete is answered with kNak. Answer must run
      // first, because it fills the buffer the next line reads from.
      if (receiving_) {
        receiving_ = false;
        Answer({kNak});
      }
      presented_ = txAt_ < tx_.size() ? tx_[txAt_++] : std::uint8_t{0};
    }
    // The line follows last, so a status read that shows the new level also shows the nibble
    // belonging to it.
    line_ = bit;
  }

  void StartPacket() {
    receiving_ = true;
    taken_ = 0;
    rx_.clear();
    tx_.clear();
    txAt_ = 0;
    const std::uint8_t f = bench_->Choice(0);
    fault_ = f < 0xC0 ? kNone : static_cast<Fault>(1 + f % 6);
    faultAt_ = bench_->Choice(0) % 40u;
    faultValue_ = bench_->Choice(0);
    faultDelay_ = kTick * (bench_->Choice(0) % 9);
  }

  void TakeNibble(std::uint8_t nibble) {
    // Nibbles after the end of a packet are discarded, but CatchUp still acknowledges them on the
    // line.
    if (!receiving_) {
      return;
    }
    if (taken_ % 2 == 0) {
      rx_.push_back(static_cast<std::uint8_t>(nibble << 4));
    } else {
      rx_.back() = static_cast<std::uint8_t>(rx_.back() | nibble);
    }
    ++taken_;
    // A packet is a four-byte header, the data and a two-byte sum, with the length low byte first.
    // Length 2 therefore completes at 8 bytes, or 16 nibbles.
    if (taken_ % 2 == 0 && rx_.size() >= 4 &&
        rx_.size() == rx_[2] + (std::size_t{rx_[3]} << 8) + 6) {
      receiving_ = false;
      Reply();
    }
  }

  static std::vector<std::uint8_t> Packet(std::uint8_t command,
                                          const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> packet = {0xA5, command, static_cast<std::uint8_t>(data.size()),
                                        static_cast<std::uint8_t>(data.size() >> 8)};
    packet.insert(packet.end(), data.begin(), data.end());
    // The sum covers header and data and is sent low byte first. Command 4 without data sums to A5
    // + 04, so the packet ends in A9 00.
    unsigned sum = 0;
    for (const std::uint8_t byte : packet) {
      sum += byte;
    }
    packet.push_back(static_cast<std::uint8_t>(sum));
    packet.push_back(static_cast<std::uint8_t>(sum >> 8));
    return packet;
  }

  void Reply() {
    unsigned sum = 0;
    for (std::size_t i = 0; i + 2 < rx_.size(); ++i) {
      sum += rx_[i];
    }
    const unsigned sent = rx_[rx_.size() - 2] | unsigned{rx_[rx_.size() - 1]} << 8;
    if ((sum & 0xFFFF) != sent) {
      return Answer({kNak});
    }
    const std::uint8_t command = rx_[1];
    const corva::fuzz::ScopeRow row = corva::fuzz::ScopeRowFor(command);
    if (row.reply == corva::fuzz::kScopeAck) {
      return Answer({kAck});
    }
    std::size_t length = 0;
    // The command table shared with the caller side fixes the reply length where it has one.
    // Otherwise the input picks 0 to 1199 bytes, or 2 once the bytes have run out.
    if (row.reply >= 0) {
      length = static_cast<std::size_t>(row.reply);
    } else {
      // Any length, and any command byte through a raw packet.
      const unsigned low = bench_->Choice(2);
      length = (low | unsigned{bench_->Choice(0)} << 8) % 1200u;
    }
    std::vector<std::uint8_t> data(length);
    for (std::uint8_t& byte : data) {
      byte = bench_->Choice(0);
    }
    Answer(Packet(command, data));
  }

  void Answer(std::vector<std::uint8_t> answer) {
    // The smallest packet is 6 bytes, header and sum, which tells it from a one-byte
    // acknowledgement or refusal.
    const bool packet = answer.size() >= 6;
    switch (fault_) {
      case kAnswerByte:
        answer = {faultValue_};
        break;
      case kWrongCommand:
        if (packet) {
          // The packet is rebuilt with a correct sum, so the command byte is the only thing a
          // receiver can object to. The wrong-length case does the same for the length.
          answer =
              Packet(faultValue_, std::vector<std::uint8_t>(answer.begin() + 4, answer.end() - 2));
        }
        break;
      case kWrongLength:
        if (packet) {
          std::vector<std::uint8_t> data(answer.begin() + 4, answer.end() - 2);
          data.resize(faultValue_, 0x5A);
          answer = Packet(answer[1], data);
        }
        break;
      case kBadSum:
        if (packet) {
          // The XOR value has bit 0 set, so the chosen sum byte always changes. An even fault
          // value hits the high byte and an odd one the low byte.
          answer[answer.size() - 1 - (faultValue_ & 1)] ^=
              static_cast<std::uint8_t>(1 | faultValue_);
        }
        break;
      default:
        break;
    }
    tx_.clear();
    for (const std::uint8_t byte : answer) {
      tx_.push_back(static_cast<std::uint8_t>(byte >> 4));
      tx_.push_back(byte & 0x0F);
    }
    txAt_ = 0;
  }

  Bench* bench_;
  std::uint64_t responseDelay_ = 2'000;
  std::uint8_t lastWrite_ = 0;
  std::uint8_t data_ = 0;
  std::uint8_t control_ = 0;
  bool inReset_ = false;
  bool line_ = false;
  std::uint8_t presented_ = 0;
  bool pending_ = false;
  std::uint64_t due_ = 0;
  bool receiving_ = false;
  std::uint32_t taken_ = 0;
  std::vector<std::uint8_t> rx_;
  std::vector<std::uint8_t> tx_;
  std::size_t txAt_ = 0;
  Fault fault_ = kNone;
  std::uint32_t faultAt_ = 0;
  std::uint8_t faultValue_ = 0;
  std::uint64_t faultDelay_ = 0;
};

// ---- The PC ---------------------------------------------------------------------------

class DeviceMachine final : public corva::Machine {
 public:
  void Start(ByteStream choices) {
    // Only the stream is replaced; the Bench object stays where it is because both devices point
    // to it. Clock settings are drawn first, then the camera's, then the accessory's.
    bench_.choices = choices;
    const std::uint8_t where = bench_.Choice(0);
    // Often just short of the 32-bit wrap of the millisecond counter.
    startMs_ = (where & 1) != 0 ? 0xFFFFFFFFu - 55u * bench_.Choice(0) : 1000u * bench_.Choice(0);
    accessNs_ = (where & 2) != 0 ? 3'000 : 1'000;
    bench_.now = 0;
    accesses_ = 0;
    highByte_ = false;
    systemControl_ = 0;
    camera_.Start();
    scope_.Start();
  }

  void Out(std::uint16_t port, std::uint8_t value) override {
    Access();
    switch (port) {
      case kCameraBase:
        camera_.WriteData(value);
        break;
      case kScopeBase:
        scope_.WriteData(value);
        break;
      case 0x43:
        highByte_ = false;
        break;
      case 0x61:
        systemControl_ = value;
        break;
      default:
        break;
    }
  }

  std::uint8_t In(std::uint16_t port) override {
    Access();
    switch (port) {
      case kCameraBase:
        return camera_.ReadData();
      case kCameraBase + 1:
        return camera_.ReadStatus();
      case kScopeBase + 1:
        return scope_.ReadStatus();
      case 0x61:
        return systemControl_;
      case 0x42: {
        bench_.now += 1'000'000;  // the interval timer answers slowly
        // Channel 2 in mode 3: down by about 2.386 counts a microsecond.
        const auto count = static_cast<std::uint16_t>(0xFFFF - (bench_.now / 1000 * 2386 / 1000));
        // Flipped before use, so the first read after a control word to 0x43 returns the low byte
        // and the second the high byte.
        highByte_ = !highByte_;
        return static_cast<std::uint8_t>(highByte_ ? count & 0xFF : count >> 8);
      }
      default:
        return 0xFF;
    }
  }

  std::uint32_t Milliseconds() override {
    // Lets time pass even in a loop that polls nothing but this counter, which could otherwise
    // never reach its time-out.
    bench_.now += 50'000;
    return static_cast<std::uint32_t>(startMs_ + bench_.now / 1'000'000);
  }

  std::uint64_t Accesses() const { return accesses_; }

 private:
  void Access() {
    bench_.now += accessNs_;
    ++accesses_;
  }

  // Must be declared before the two devices, whose initializers take its address. A copy of this
  // machine would have devices that still point to the original's bench.
  Bench bench_;
  Camera camera_{bench_};
  Scope scope_{bench_};
  std::uint32_t startMs_ = 0;
  std::uint64_t accessNs_ = 1'000;
  std::uint64_t accesses_ = 0;
  bool highByte_ = false;
  std::uint8_t systemControl_ = 0;
};

// The object lives as long as the process, so whatever Start does not reset would carry over from
// one input to the next.
DeviceMachine machine;

}  // namespace

CORVA_FUZZ_MACHINE_TARGET(machine, 24)
