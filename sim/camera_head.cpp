#include "corva/sim/camera_head.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "ccd_model.h"
#include "corva/camera_units.h"
#include "corva/sim/mount.h"

namespace corva::sim {

namespace {

// ASCII ACK, NAK and CAN. A one-byte reply travels as two nibbles without the 0xA 0x5 header that
// opens a framed reply.
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint8_t kCan = 0x18;

// Nanoseconds of one unit of the start packet's time and of the relay packet's.
constexpr std::uint64_t kExposureUnitNs =
    std::chrono::nanoseconds(corva::kExposureTimeUnit).count();
constexpr std::uint64_t kRelayUnitNs = std::chrono::nanoseconds(corva::kRelayTimeUnit).count();
constexpr std::uint64_t kMillisecond = 1'000'000;

// Packet types the microcontroller understands.
enum : std::uint8_t {
  // These are wire values and must fit the single nibble that carries the packet type. A number
  // without an entry, such as 10, ends in the default case of Execute and is answered with NAK.
  kStartExposure = 0,
  kEndExposure = 1,
  kSetCooling = 2,
  kCoolingStatus = 3,
  kRelays = 4,
  kPulses = 5,
  kGetVersion = 6,
  kEepromByte = 7,
  kControlOutputs = 8,
  kStatus = 9,
  kAuxBytes = 11,
};

// A kind that is not listed here counts as a dual head, with a tracking CCD and an EEPROM.
bool IsSingle(int kind) { return kind == kKindLumio || kind == kKindCorvaP; }

// Bytes 0-1 hold 0xFFFF less the sum of bytes 2 to 31, low byte first.
void StoreEepromChecksum(std::array<std::uint8_t, 32>& eeprom) {
  std::uint16_t sum = 0;
  for (std::size_t i = 2; i < 32; ++i) {
    sum = static_cast<std::uint16_t>(sum + eeprom[i]);
  }
  // Thirty bytes add up to at most 7650, so the sum cannot wrap. A sum of 0x0200 gives 0xFDFF,
  // stored as 0xFF then 0xFD.
  const auto checksum = static_cast<std::uint16_t>(0xFFFF - sum);
  eeprom[0] = static_cast<std::uint8_t>(checksum & 0xFF);
  eeprom[1] = static_cast<std::uint8_t>(checksum >> 8);
}

SensorModel DefaultSensor(int kind, int ccd) {
  SensorModel s;
  // Each converter has a bias of its own. The driver takes it off the
  // imaging CCD's and the Corva-P's samples; the tracking CCD's and the
  // Lumio's reach the caller as they come, at that bias.
  if (kind == kKindLumio) {
    s.bias = 290;
    s.readNoise = 6;
    s.fullWell = 50000;
    s.serialFullWell = 100000;
    s.darkRate = 0.8;
    s.hotPixels = 6;
  } else if (kind == kKindCorvaP) {
    s.bias = 170;
    s.readNoise = 1.2;
    s.fullWell = 3900;
    s.serialFullWell = 8000;
    s.darkRate = 0.05;
    s.hotPixels = 25;
    s.adcBits = 12;
    s.pixelBusyNs = 8'000;
  } else if (ccd == 1) {
    s.bias = 360;
    s.readNoise = 9;
    s.darkRate = 0.6;
    s.hotPixels = 4;
  } else {
    const CcdLayout layout = CameraHead::LayoutOf(kind, 0);
    s.bias = 1180;
    s.readNoise = 7.5;
    s.darkRate = 0.4;
    s.hotPixels = std::max(2, layout.width * layout.height / 20000);
  }
  return s;
}

}  // namespace

CcdLayout CameraHead::LayoutOf(int kind, int ccd) {
  if (ccd == 1) {
    if (IsSingle(kind)) {
      return {};
    }
    if (kind == kKindCorvaA || kind == kKindCorvaB) {
      return {190, 162, 0, 6, 1, 12, 13.75, 16};
    }
    return {192, 164, 0, 4, 1, 12, 13.75, 16};
  }
  switch (kind) {
    case kKindCorvaA:
      return {765, 510, 5, 15, 6, 15, 9, 9};
    case kKindCorvaB:
      return {1530, 1020, 5, 15, 6, 15, 9, 9};
    case kKindLumio:
      return {320, 240, 2, 14, 0, 1, 10, 10};
    case kKindCorvaP:
      return {640, 480, 17, 27, 0, 16, 7.4, 7.4};
    default:
      return {100, 100, 0, 0, 0, 0, 9, 9};
  }
}

std::array<std::uint8_t, 32> CameraHead::DefaultEeprom(int kind) {
  std::array<std::uint8_t, 32> e{};
  // Words are stored low byte first: word(8, 0x0145) puts 0x45 in byte 8 and 0x01 in byte 9.
  auto word = [&e](int at, std::uint16_t value) {
    e[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(value & 0xFF);
    e[static_cast<std::size_t>(at + 1)] = static_cast<std::uint8_t>(value >> 8);
  };
  e[2] = 1;  // record format version
  e[3] = static_cast<std::uint8_t>(kind);
  e[4] = 2;
  e[5] = 3;
  word(6, 0x0011);                                  // trackingExtra
  word(8, 0x0145);                                  // trackingGain 1.45
  word(10, 0x0022);                                 // imagingExtra
  word(12, kind == kKindCorvaB ? 0x0262 : 0x0248);  // imagingGain 2.62 / 2.48
  word(14, 0x1204);
  word(16, 0x0310);
  word(18, 0x0000);
  word(20, 0x0807);
  // A character array without a terminator, so sizeof is 9 and the text fills bytes 22 to 30. The
  // remainder keeps the kind to one digit, which holds that length fixed.
  const char serial[] = {'S', 'N', static_cast<char>('0' + kind % 10), '-', '1', '0', '4',
                         '2', '7'};
  for (std::size_t i = 0; i < sizeof serial; ++i) {
    e[22 + i] = static_cast<std::uint8_t>(serial[i]);
  }
  // Has to come last, because the checksum covers every byte written above.
  StoreEepromChecksum(e);
  return e;
}

// A byte written over the link is stored without touching bytes 0-1, so the checksum goes stale
// until this is called or the PC writes it too.
void CameraHead::FixEepromChecksum() { StoreEepromChecksum(eeprom_); }

CameraHead::CameraHead(const VirtualClock& clock, int kind)
    : clock_(clock), kind_(kind), dual_(!IsSingle(kind)) {
  // The table must be filled before the CCD models are made, since it is handed to them below.
  FillNoiseTable(noise_, 1);
  // The two flags choose which clock codes move the imaging CCD. CorvaA and CorvaB obey the first
  // set, Lumio and CorvaP the second, and an unlisted kind obeys both.
  imagingImagingCodes_ = kind != kKindLumio && kind != kKindCorvaP;
  imagingSingleCodes_ = kind != kKindCorvaA && kind != kKindCorvaB;
  versionKindCode_ = kind == kKindLumio ? 1 : kind == kKindCorvaP ? 3 : 0;
  if (dual_) {
    eeprom_ = DefaultEeprom(kind);
  }
  SkyOptions sky;
  ccds_[0] =
      std::make_unique<CcdModel>(LayoutOf(kind, 0), DefaultSensor(kind, 0), sky, false, noise_, 0);
  if (dual_) {
    // A seed of its own gives the tracking CCD a different star field, and starting halfway into
    // the noise table keeps the two CCDs from drawing the same noise in step.
    sky.seed = 2;
    ccds_[1] = std::make_unique<CcdModel>(LayoutOf(kind, 1), DefaultSensor(kind, 1), sky, true,
                                          noise_, 1u << (kNoiseTableBits - 1));
  }
  cooling_.readingA = cooling_.readingB = ambient_;
  // UpdateCooling reckons from this moment, so time that passed on the clock before the head
  // existed does not count.
  coolingAt_ = clock.Nanoseconds();
}

CameraHead::~CameraHead() = default;

// The checked way to a CCD for callers outside. Code here that indexes ccds_[1] directly must test
// dual_ first, because a single head never creates that model.
CcdModel& CameraHead::Ccd(int ccd) const {
  if (ccd < 0 || ccd >= CcdCount()) {
    throw std::out_of_range("the camera head has no such CCD");
  }
  return *ccds_[static_cast<std::size_t>(ccd)];
}

const CcdLayout& CameraHead::Layout(int ccd) const { return Ccd(ccd).Layout(); }

// ---- Port ----------------------------------------------------------------------

std::uint8_t CameraHead::ReadStatusOther() {
  if (!present_) {
    return absentStatus_;
  }
  if ((latches_[3] & 2) != 0) {
    return LinkStatus();
  }
  const bool busy = busyStuck_ || clock_.Nanoseconds() < busyUntil_;
  const unsigned shift = (data_ >> 2) & 0x0C;
  const unsigned nibble = (adWord_ >> shift) & 0x0F;
  if (stickAfterWords_ > 0 && shift == 12 && --stickAfterWords_ == 0) {
    busyStuck_ = true;
  }
  return static_cast<std::uint8_t>((busy ? 0x80u : 0u) | (nibble << 3));
}

void CameraHead::Latch(std::uint8_t group, std::uint8_t nibble) {
  std::uint8_t& latch = latches_[group];
  const std::uint8_t previous = latch;
  latch = nibble;
  switch (group) {
    case 0:
      OnClockGroup(previous, nibble);
      break;
    case 1:
      OnVerticalGroup(previous, nibble);
      break;
    case 3:
      OnControl(previous, nibble);
      break;
    default:
      break;  // 0x20 holds the data nibble until the handshake takes it; 0x60 is only kept
  }
}

void CameraHead::OnClockGroup(std::uint8_t previous, std::uint8_t nibble) {
  if (imagingImagingCodes_) {
    // Bits 3-2 select the readout: 8 is a burst, 4 bins two columns, 12 bins three and 0 reads
    // one. The result is kept until the clock group changes again and is used by the next imaging
    // Pulse.
    imagingBurst_ = (nibble & 0x0C) == 8 || (imagingSingleCodes_ && nibble == 1);
    imagingBin_ = (nibble & 4) != 0 ? ((nibble & 8) != 0 ? 3 : 2) : 1;
  } else {
    imagingBurst_ = (nibble & 1) != 0;
    imagingBin_ = 1;
  }
  if (!dual_) {
    return;
  }
  // Bit 3 is masked off because it is the tracking burst flag; changing it alone must neither move
  // a row nor dump the register.
  const unsigned phases = nibble & 7u;
  const unsigned before = previous & 7u;
  // A row moves on the step from 7 to 6 exactly. Arriving at 3 from any other phase empties the
  // register instead.
  if (before == 7 && phases == 6) {
    ccds_[1]->TransferRow(clock_.Nanoseconds());
  } else if (phases == 3 && before != 3) {
    ccds_[1]->DumpRegister();
  }
}

void CameraHead::OnVerticalGroup(std::uint8_t previous, std::uint8_t nibble) {
  // The step from 9 straight to 10 completes a row transfer; with another nibble in between, no
  // row moves.
  if (imagingImagingCodes_ && previous == 9 && nibble == 10) {
    ccds_[0]->TransferRow(clock_.Nanoseconds());
  }
  if (imagingSingleCodes_) {
    // On the other code set a row moves on 6 to 4, while 2 dumps the register whatever came before
    // it.
    if (previous == 6 && nibble == 4) {
      ccds_[0]->TransferRow(clock_.Nanoseconds());
    } else if (nibble == 2) {
      ccds_[0]->DumpRegister();
    }
  }
}

// Converts at once and only pretends to take time: the word is in adWord_ straight away, and
// ReadStatus shows busy until the deadline set here.
void CameraHead::Pulse(bool tracking) {
  const std::uint64_t now = clock_.Nanoseconds();
  CcdModel& ccd = *ccds_[tracking ? 1 : 0];
  const SensorModel& sensor = ccd.Sensor();
  const bool burst = tracking ? (latches_[0] & 8) != 0 : imagingBurst_;
  if (burst) {
    adWord_ = ccd.Burst();
    busyUntil_ = now + sensor.burstBusyNs;
    return;
  }
  // Each further binned column lengthens the busy time, so three columns cost pixelBusyNs plus
  // twice binColumnBusyNs. The tracking CCD reads one column per pulse.
  const int columns = tracking ? 1 : imagingBin_;
  adWord_ = ccd.Pulse(columns);
  busyUntil_ =
      now + sensor.pixelBusyNs + static_cast<std::uint64_t>(columns - 1) * sensor.binColumnBusyNs;
}

void CameraHead::OnControl(std::uint8_t previous, std::uint8_t control) {
  const unsigned changed = previous ^ control;
  // The rising edge of bit 3 clocks a pixel, and bit 2 aims it at the tracking CCD. On a single
  // head bit 2 is ignored here, as there is no second model to read.
  if ((changed & 8) != 0 && (control & 8) != 0) {
    Pulse(dual_ && (control & 4) != 0);
  }
  // Pixel clocking that leaves bits 0-2 alone must not disturb the link.
  if ((changed & 7) == 0) {
    return;
  }
  handshakeBit_ = (control & 1) != 0;
  // The whole nibble has to be 4. Going from 0 to 12 clocks a tracking pixel and opens no packet,
  // and raising bit 1 alone merely switches ReadStatus to the link lines.
  if (control == 4) {
    StartPacket();
  } else if (control == 0) {
    // The link's idle state: whatever exchange was under way is over.
    link_ = LinkState::kIdle;
    Respond(responseDelay_);
  } else if ((changed & 1) != 0) {
    Toggle();
  }
}

// ---- Handshake ----------------------------------------------------------------------

void CameraHead::SettleLine(std::uint64_t now) {
  // The pending answer replaces the visible one lazily, on the first look at or after its
  // deadline.
  if (now >= lineAt_) {
    line_ = nextLine_;
    nibble_ = nextNibble_;
  }
}

std::uint8_t CameraHead::LinkStatus() {
  SettleLine(clock_.Nanoseconds());
  return static_cast<std::uint8_t>((line_ ? 0x80u : 0u) | (unsigned{nibble_} << 3));
}

void CameraHead::Present(std::uint8_t nibble, std::uint64_t delay) {
  const std::uint64_t now = clock_.Nanoseconds();
  // An earlier answer that has already fallen due must become visible before the pending slot is
  // overwritten; one that is not yet due is dropped in favour of the new one.
  SettleLine(now);
  nextLine_ = handshakeBit_;
  nextNibble_ = static_cast<std::uint8_t>(nibble & 0x0F);
  lineAt_ = now + delay;
}

// Echoes the handshake bit and leaves the data nibble as it was last presented.
void CameraHead::Respond(std::uint64_t delay) { Present(nextNibble_, delay); }

void CameraHead::StartPacket() {
  link_ = LinkState::kReceiving;
  rxCount_ = 0;
  // Two header nibbles, the type and the length: the least a packet can have. TakeNibble corrects
  // this once the length is known.
  rxExpected_ = 4;
  faultChosen_ = false;
  Respond(responseDelay_);  // the line goes to 0 with the handshake bit
}

// Runs at the first nibble for faults that fit any packet and, if none was picked, again at the
// third for faults tied to a type. Skip counts fall for matching packets even after an earlier
// fault in the list was picked. With skip 2 and times 1, two matching packets pass, the third is
// hit and the fault is removed.
void CameraHead::ChooseFault(bool typed) {
  for (auto it = faults_.begin(); it != faults_.end();) {
    LinkFault& fault = *it;
    const bool isTyped = fault.packetType >= 0;
    if (isTyped != typed || (typed && fault.packetType != rx_[2])) {
      ++it;
      continue;
    }
    if (fault.skip > 0) {
      --fault.skip;
      ++it;
      continue;
    }
    if (faultChosen_) {
      ++it;
      continue;
    }
    // Copied, because the list entry may be erased just below while the fault still governs the
    // rest of this packet.
    fault_ = fault;
    faultChosen_ = true;
    // A times value of 0 is never counted down, so such a fault stays in the list.
    if (fault.times > 0 && --fault.times == 0) {
      it = faults_.erase(it);
      continue;
    }
    ++it;
  }
}

void CameraHead::Toggle() {
  switch (link_) {
    case LinkState::kReceiving:
      // The data nibble comes from group 2, so the PC must latch it there before it toggles the
      // handshake bit.
      TakeNibble(latches_[2]);
      break;
    case LinkState::kAwaitTurnaround:
      // The turnaround nibble: the reply begins.
      link_ = LinkState::kReplying;
      txAt_ = 0;
      [[fallthrough]];
    case LinkState::kReplying:
      if (faultChosen_ && fault_.kind == LinkFault::Kind::kSilentAt && txAt_ == fault_.nibble) {
        link_ = LinkState::kSilent;
        break;
      }
      // Toggles past the end of the reply get no answer, and the line stays where it was.
      if (txAt_ < txCount_) {
        std::uint64_t delay = responseDelay_;
        if (faultChosen_ && fault_.kind == LinkFault::Kind::kLateReply &&
            (fault_.nibble < 0 || fault_.nibble == txAt_)) {
          delay = fault_.delayNs;
        }
        Present(tx_[static_cast<std::size_t>(txAt_)], delay);
        ++txAt_;
      }
      break;
    case LinkState::kIdle:
    case LinkState::kSilent:
      break;
  }
}

// The order matters: stalls are tested before the nibble is stored and echoed, the length is
// worked out before the end is tested, and the echo is queued before the packet is carried out.
void CameraHead::TakeNibble(std::uint8_t nibble) {
  const int index = rxCount_;
  if (index == 0) {
    ChooseFault(false);
    if (faultChosen_ && fault_.kind == LinkFault::Kind::kStall) {
      link_ = LinkState::kSilent;
      packets_.push_back(PacketRecord{clock_.Nanoseconds(), 0, false, {}, {}, true});
      return;
    }
  }
  if (faultChosen_ && fault_.kind == LinkFault::Kind::kStallAt && index == fault_.nibble) {
    link_ = LinkState::kSilent;
    // rx_ still holds the previous packet's nibbles, so the type and header are reported only if
    // this packet got that far.
    packets_.push_back(PacketRecord{clock_.Nanoseconds(),
                                    index > 2 ? rx_[2] : std::uint8_t{0},
                                    index > 1 && rx_[0] == 0xA && rx_[1] == 0x5,
                                    {},
                                    {},
                                    true});
    return;
  }
  rx_[static_cast<std::size_t>(rxCount_++)] = static_cast<std::uint8_t>(nibble & 0x0F);
  if (index == 2 && !faultChosen_) {
    ChooseFault(true);
  }
  if (index == 3) {
    // The fourth nibble counts data bytes, two nibbles each: 4 bytes make 12 nibbles. For
    // kAuxBytes a 0 there means the count follows as a full byte, so two more nibbles are awaited
    // first.
    rxExpected_ = rx_[2] == kAuxBytes && nibble == 0 ? 6 : 4 + 2 * nibble;
  } else if (index == 5 && rx_[2] == kAuxBytes && rx_[3] == 0) {
    // A count byte of 0x12 gives 6 + 2 * 18 = 42 nibbles. The largest, 255, needs room for 516 in
    // rx_.
    rxExpected_ = 6 + 2 * (rx_[4] * 16 + rx_[5]);
  }
  std::uint64_t delay = responseDelay_;
  if (faultChosen_ && fault_.kind == LinkFault::Kind::kLatePacket &&
      (fault_.nibble < 0 || fault_.nibble == index)) {
    delay = fault_.delayNs;
  }
  Respond(delay);
  // A stall tied to a type can start no earlier than this, when the type has just arrived: the
  // third nibble is still answered, the following ones are not.
  if (index == 2 && faultChosen_ && fault_.kind == LinkFault::Kind::kStall) {
    link_ = LinkState::kSilent;
    packets_.push_back(
        PacketRecord{clock_.Nanoseconds(), rx_[2], rx_[0] == 0xA && rx_[1] == 0x5, {}, {}, true});
    return;
  }
  if (rxCount_ == rxExpected_) {
    CompletePacket();
  }
}

void CameraHead::ReplyOneByte(std::uint8_t byte) {
  tx_[0] = static_cast<std::uint8_t>(byte >> 4);
  tx_[1] = static_cast<std::uint8_t>(byte & 0x0F);
  txCount_ = 2;
}

void CameraHead::ReplyAck() { ReplyOneByte(kAck); }

// The length travels in one nibble, so count must not exceed 15. Two data bytes make a reply of 8
// nibbles.
void CameraHead::ReplyFrame(std::uint8_t type, const std::uint8_t* bytes, int count) {
  tx_[0] = 0xA;
  tx_[1] = 0x5;
  tx_[2] = type;
  tx_[3] = static_cast<std::uint8_t>(count);
  for (int i = 0; i < count; ++i) {
    tx_[static_cast<std::size_t>(4 + 2 * i)] = static_cast<std::uint8_t>(bytes[i] >> 4);
    tx_[static_cast<std::size_t>(5 + 2 * i)] = static_cast<std::uint8_t>(bytes[i] & 0x0F);
  }
  txCount_ = 4 + 2 * count;
}

void CameraHead::CompletePacket() {
  PacketRecord record;
  record.time = clock_.Nanoseconds();
  record.type = rx_[2];
  record.headerOk = rx_[0] == 0xA && rx_[1] == 0x5;
  for (int i = 4; i + 1 < rxCount_; i += 2) {
    record.data.push_back(static_cast<std::uint8_t>(rx_[static_cast<std::size_t>(i)] * 16 +
                                                    rx_[static_cast<std::size_t>(i + 1)]));
  }
  record.faulted = faultChosen_;
  link_ = LinkState::kAwaitTurnaround;
  txCount_ = 0;
  // Without a fault the kind is a mere filler, which is why the tests below also look at
  // faultChosen_.
  const LinkFault::Kind fault = faultChosen_ ? fault_.kind : LinkFault::Kind::kLateReply;
  if (faultChosen_ && fault == LinkFault::Kind::kNoReply) {
    link_ = LinkState::kSilent;
  } else if (faultChosen_ && fault == LinkFault::Kind::kReplyByte) {
    // NAK and CAN mean the packet was refused, so it must leave no effect on the head.
    if (fault_.value != kNak && fault_.value != kCan) {
      Execute(record);  // a garbled answer to a packet that was carried out
    }
    ReplyOneByte(fault_.value);
  } else {
    Execute(record);
    if (faultChosen_ && fault == LinkFault::Kind::kWrongNibble && fault_.nibble >= 0 &&
        fault_.nibble < txCount_) {
      tx_[static_cast<std::size_t>(fault_.nibble)] = static_cast<std::uint8_t>(fault_.value & 0x0F);
    }
    // Type and length exist only in framed replies; the two nibbles of an ACK or NAK pass
    // unchanged.
    if (faultChosen_ && txCount_ >= 4 && tx_[0] == 0xA) {
      if (fault == LinkFault::Kind::kWrongType) {
        tx_[2] = static_cast<std::uint8_t>(fault_.value & 0x0F);
      } else if (fault == LinkFault::Kind::kWrongLength) {
        // The claimed length may be up to 15, yet at most 6 data bytes are made ready. A claim of
        // 9 is sent as 9 but followed by 12 nibbles, and those beyond the real reply are zeroed so
        // that no older reply shows through.
        const int length = std::min<int>(fault_.value & 0x0F, 6);
        for (int i = txCount_; i < 4 + 2 * length; ++i) {
          tx_[static_cast<std::size_t>(i)] = 0;
        }
        tx_[3] = static_cast<std::uint8_t>(fault_.value & 0x0F);
        txCount_ = 4 + 2 * length;
      }
    }
  }
  // Logged as prepared, before the PC fetches it; a fault that falls silent partway does not
  // shorten this record.
  record.reply.assign(tx_.begin(), tx_.begin() + txCount_);
  packets_.push_back(std::move(record));
}

// ---- What the microcontroller does with a packet --------------------------------------

void CameraHead::Execute(PacketRecord& record) {
  auto nak = [this] { ReplyOneByte(kNak); };
  if (!record.headerOk) {
    nak();
    return;
  }
  const std::vector<std::uint8_t>& d = record.data;
  const std::size_t n = d.size();
  const std::uint64_t now = clock_.Nanoseconds();
  switch (record.type) {
    case kStartExposure: {
      if (n != 4) {
        return nak();
      }
      std::uint32_t time = (std::uint32_t{d[0]} << 16) | (std::uint32_t{d[1]} << 8) | d[2];
      const int ccd = dual_ && (d[3] & 0x10) != 0 ? 1 : 0;
      if (ccd == 1) {
        time = std::min<std::uint32_t>(time, 0xFFFF);  // the tracking timer has 16 bits
      }
      // The code byte's shutter code (dual-CCD heads; the others have no
      // shutter and always see the sky).
      const bool open = !dual_ || !corva::ShutterKeptClosed((d[3] >> 2) & 3);
      ccds_[static_cast<std::size_t>(ccd)]->StartExposure(
          now, std::uint64_t{time} * kExposureUnitNs, open);
      return ReplyAck();
    }
    case kEndExposure: {
      if (n != (dual_ ? 1u : 0u)) {
        return nak();
      }
      const int ccd = dual_ && (d[0] & 1) != 0 ? 1 : 0;
      ccds_[static_cast<std::size_t>(ccd)]->EndExposure(now);
      return ReplyAck();
    }
    case kSetCooling: {
      if (n != 3 || d[0] > 2) {
        return nak();
      }
      UpdateCooling();
      cooling_.mode = d[0];
      if (d[0] == 2) {
        // Fixed drive: byte 1 is the drive itself and the request carries no
        // setpoint, so the regulation's stays for when it is switched back on.
        cooling_.power = d[1];
      } else {
        cooling_.setpoint = static_cast<std::uint16_t>(d[1] << 4);
        cooling_.power = d[0] == 0 ? std::uint8_t{0} : d[2];
      }
      coolPower_ = cooling_.power;
      return ReplyAck();
    }
    case kCoolingStatus: {
      if (n != 0) {
        return nak();
      }
      UpdateCooling();
      // Bit 0 of the mode byte reads as regulating: fixed drive (2) does not.
      const std::uint8_t bytes[5] = {
          cooling_.mode, static_cast<std::uint8_t>(cooling_.setpoint >> 4),
          static_cast<std::uint8_t>(cooling_.readingA >> 4),
          static_cast<std::uint8_t>(cooling_.readingB >> 4), cooling_.power};
      return ReplyFrame(kCoolingStatus, bytes, 5);
    }
    case kRelays: {
      if (n != 5) {
        return nak();
      }
      const std::uint64_t scale = (d[4] & 1) != 0 ? 16 : 1;
      for (std::size_t i = 0; i < 4; ++i) {
        relayUntil_[i] = d[i] != 0 ? now + d[i] * scale * kRelayUnitNs : 0;
      }
      if (mount_) mount_->Relays(now, relayUntil_);
      return ReplyAck();
    }
    case kPulses: {
      if (n != 5) {
        return nak();
      }
      const unsigned width = (unsigned{d[1]} << 8) | d[2];
      const unsigned gap = (unsigned{d[3]} << 8) | d[4];
      // Width 0 picks one of eight preset trains; otherwise the high time is
      // width + 9 and the period width + gap + 38 milliseconds.
      const std::uint64_t period = width == 0 ? 10u * ((gap & 7u) + 1u) : width + gap + 38u;
      pulseCount_ = d[0];
      pulseCode_ = width == 0 ? static_cast<std::uint8_t>(gap & 7) : std::uint8_t{0};
      pulsesUntil_ = now + d[0] * period * kMillisecond;
      return ReplyAck();
    }
    case kGetVersion: {
      if (n != 0) {
        return nak();
      }
      const std::uint8_t bytes[2] = {
          static_cast<std::uint8_t>((versionKindCode_ << 4) | (firmware_ >> 8)),
          static_cast<std::uint8_t>(firmware_ & 0xFF)};
      return ReplyFrame(kGetVersion, bytes, 2);
    }
    case kEepromByte: {
      const unsigned address = n == 2 ? d[0] & 0x7Fu : 0xFFu;
      if (n != 2 || !dual_ || address > 31) {
        return nak();
      }
      if ((d[0] & 0x80) == 0) {
        eeprom_[address] = d[1];
        return ReplyAck();
      }
      const std::uint8_t byte = eeprom_[address];
      return ReplyFrame(kEepromByte, &byte, 1);
    }
    case kControlOutputs: {
      if (n != 1) {
        return nak();
      }
      if (kind_ == kKindCorvaP) {
        fan_ = (d[0] >> 4) & 1;
      } else if (kind_ != kKindLumio) {
        shutter_ = d[0] & 3;
        led_ = (d[0] >> 2) & 3;
        fan_ = (d[0] >> 4) & 1;
      }
      return ReplyAck();
    }
    case kStatus: {
      if (n != 0) {
        return nak();
      }
      unsigned relays = 0;
      for (int i = 0; i < 4; ++i) {
        relays |= RelayOn(i) ? 1u << i : 0u;
      }
      const unsigned imaging = ccds_[0]->Exposing(now) ? 2u : 0u;
      if (dual_) {
        const unsigned tracking = ccds_[1]->Exposing(now) ? 2u : 0u;
        const std::uint8_t bytes[3] = {
            static_cast<std::uint8_t>(imaging | tracking << 2 | (shutter_ & 3u) << 4 |
                                      (led_ & 3u) << 6),
            static_cast<std::uint8_t>((fan_ & 1u) | (PulsesRunning() ? 2u : 0u) |
                                      (hold_ ? 4u : 0u) | relays << 4),
            statusByte_};
        return ReplyFrame(kStatus, bytes, 3);
      }
      const unsigned code = PulsesRunning() ? pulseCode_ : 0u;
      const std::uint8_t bytes[2] = {
          static_cast<std::uint8_t>(imaging | code << 2 | unsigned{modeBits_} << 5),
          static_cast<std::uint8_t>(relays | (kind_ == kKindCorvaP ? (fan_ & 1u) << 4 : 0u))};
      return ReplyFrame(kStatus, bytes, 2);
    }
    case kAuxBytes: {
      if (n < 1 || n != 1u + d[0]) {
        return nak();
      }
      auxMessages_.emplace_back(d.begin() + 1, d.end());
      const auto count = static_cast<std::uint8_t>(auxCountReply_ >= 0 ? auxCountReply_ : d[0]);
      return ReplyFrame(kAuxBytes, &count, 1);
    }
    default:
      return nak();
  }
}

// ---- Outputs, cooling, exposure ---------------------------------------------------------

bool CameraHead::RelayOn(int relay) const {
  return relay >= 0 && relay < 4 &&
         clock_.Nanoseconds() < relayUntil_[static_cast<std::size_t>(relay)];
}

bool CameraHead::PulsesRunning() const { return clock_.Nanoseconds() < pulsesUntil_; }

// Unlike Ccd(), a CCD that the head lacks gives false here and does not throw.
bool CameraHead::Exposing(int ccd) const {
  return ccd >= 0 && ccd < CcdCount() && Ccd(ccd).Exposing(clock_.Nanoseconds());
}

void CameraHead::SetAmbient(std::uint16_t reading) {
  // Moves coolingAt_ up to now, so that the new ambient is not applied to time already past.
  UpdateCooling();
  ambient_ = reading;
  coolA_ = coolB_ = reading;
  cooling_.readingA = cooling_.readingB = reading;
}

CoolingState CameraHead::Cooling() {
  UpdateCooling();
  return cooling_;
}

void CameraHead::UpdateCooling() {
  // Readings rise as the CCD gets colder. The cooler at full drive holds the
  // CCD kSpan counts above ambient; the CCD follows its equilibrium with a
  // time constant of 30 s, the second sensor follows the CCD with 45 s. The
  // regulation feeds forward the drive that holds the setpoint and corrects
  // in proportion to the error.
  constexpr double kSpan = 0x700;
  constexpr double kStep = 0.25;  // seconds
  const std::uint64_t now = clock_.Nanoseconds();
  // A clock set back in time (SetMilliseconds) restarts the reckoning.
  double seconds = now > coolingAt_ ? static_cast<double>(now - coolingAt_) / 1e9 : 0.0;
  coolingAt_ = now;
  // Caps the work at 14400 steps after a long jump of the clock; an hour is many time constants,
  // so the temperatures have settled by then.
  seconds = std::min(seconds, 3600.0);
  // The last step takes exactly what is left, which brings seconds to 0 and ends the loop.
  while (seconds > 0) {
    const double h = std::min(seconds, kStep);
    seconds -= h;
    if (cooling_.mode == 1) {
      // A setpoint 896 counts above ambient, half of kSpan, feeds 127.5. If the sensor lags 20
      // counts behind, the correction adds 10.
      const double feed = (cooling_.setpoint - ambient_) / kSpan * 255.0;
      const double wanted = std::clamp(feed + 0.5 * (cooling_.setpoint - coolB_), 0.0, 255.0);
      // The drive closes on the wanted value with a time of 2 s, an eighth of the gap in a full
      // step, instead of jumping.
      coolPower_ += (wanted - coolPower_) * std::min(1.0, h / 2.0);
    } else if (cooling_.mode == 0) {
      coolPower_ = 0;
    }
    const double equilibrium = ambient_ + coolPower_ / 255.0 * kSpan;
    coolB_ += (equilibrium - coolB_) * (1.0 - std::exp(-h / 30.0));
    // The second sensor settles 24 counts below the first, which means slightly warmer.
    coolA_ += ((coolB_ - 24.0) - coolA_) * (1.0 - std::exp(-h / 45.0));
  }
  auto reading = [](double value) {
    return static_cast<std::uint16_t>(std::clamp(std::lround(value), 0l, 4095l));
  };
  cooling_.readingA = reading(coolA_);
  cooling_.readingB = reading(coolB_);
  // Only the reported copy is rounded. coolPower_ keeps its fraction, so small changes per step
  // are not lost.
  cooling_.power = static_cast<std::uint8_t>(std::clamp(std::lround(coolPower_), 0l, 255l));
}

// ---- CCDs ----------------------------------------------------------------------------------

void CameraHead::SetSensor(int ccd, const SensorModel& model) { Ccd(ccd).SetSensor(model); }

const SensorModel& CameraHead::Sensor(int ccd) const { return Ccd(ccd).Sensor(); }

// Refills the table and rewinds both CCDs to the starting points the constructor uses, so the same
// seed repeats the same noise.
void CameraHead::SetNoiseSeed(std::uint64_t seed) {
  FillNoiseTable(noise_, seed);
  ccds_[0]->RestartNoise(0);
  if (dual_) {
    ccds_[1]->RestartNoise(1u << (kNoiseTableBits - 1));
  }
}

void CameraHead::SetSky(int ccd, const SkyOptions& options) { Ccd(ccd).SetSky(options); }

void CameraHead::SetMount(const MountOptions& options) {
  mount_ = std::make_unique<sim::Mount>(options);
  for (int ccd = 0; ccd < CcdCount(); ++ccd) Ccd(ccd).SetMount(mount_.get());
}

void CameraHead::SetImage(int ccd, int width, int height, std::vector<float> aduPerSecond) {
  Ccd(ccd).SetImage(width, height, std::move(aduPerSecond));
}

void CameraHead::UseSyntheticSky(int ccd) { Ccd(ccd).UseSyntheticSky(); }

const std::vector<float>& CameraHead::RateImage(int ccd) { return Ccd(ccd).Rate(); }

const ChargeImage& CameraHead::LastExposure(int ccd) {
  return Ccd(ccd).Truth(clock_.Nanoseconds());
}

void CameraHead::LoadCharge(int ccd, const std::vector<float>& adu) { Ccd(ccd).LoadCharge(adu); }

const CcdCounters& CameraHead::Counters(int ccd) const { return Ccd(ccd).Counters(); }

// The switch belongs to the CcdModel class, so it is not limited to this head.
void CameraHead::UseShortcuts(bool on) { CcdModel::fastPaths = on; }

}  // namespace corva::sim
