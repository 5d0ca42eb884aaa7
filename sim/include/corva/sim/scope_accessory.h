// The telescope-control accessory on its own parallel port of the simulated
// PC. It speaks the accessory's side of the nibble handshake: it takes the
// nibbles the driver strobes into its data latch, answers every packet with
// an acknowledgement byte or a reply packet, and presents the answer nibble by
// nibble on status bits 3 to 6 with its handshake line on bit 7 (which the PC
// port reads inverted). It follows the reset pulse, keeps a record of every
// packet it received, and can be told to misbehave.
#pragma once

#include <cstdint>
#include <vector>

#include "corva/sim/device.h"

namespace corva::sim {

enum class ScopeFaultKind : std::uint8_t {
  kNone,
  kNotReady,       // stops following the handshake after `index` nibbles of a packet
  kNak,            // answers the byte 0x15 alone
  kCan,            // answers the byte 0x18 alone
  kWrongStart,     // `value` in place of the acknowledgement or of the reply's start byte
  kWrongCommand,   // the reply packet names command `value`
  kWrongLength,    // the reply packet carries `value` data bytes, whatever the command's length
  kBadSum,         // the reply packet's sum is one off
  kLateByte,       // each nibble of byte `index` of the answer comes `delayNanoseconds` late
  kNotReadyReply,  // stops following the handshake after presenting `index` nibbles of the answer
  kLateTake,       // takes nibble `index` of a packet `delayNanoseconds` late
  kLateNibble,     // presents nibble `index` of the answer `delayNanoseconds` late
  kWrongByte,      // flips the bits `value` of answer byte `index`; the sum stays as it was
};

struct ScopeFault {
  ScopeFaultKind kind = ScopeFaultKind::kNone;
  std::uint32_t index = 0;
  std::uint32_t value = 0;
  std::uint64_t delayNanoseconds = 0;
};

// A packet as the accessory took it off the port, start byte to sum.
struct ScopePacket {
  std::vector<std::uint8_t> bytes;
  bool complete = true;  // false: the driver turned the line round before the end
  bool sumOk = true;
};

class ScopeAccessory final : public PortDevice {
 public:
  // The accessory reads the bench's time from `clock`, which must outlive it.
  explicit ScopeAccessory(const VirtualClock& clock);

  void WriteData(std::uint8_t value) override;
  void WriteControl(std::uint8_t value) override;
  std::uint8_t ReadStatus() override;

  // A fault stays in force until another replaces it or it is cleared.
  void InjectFault(const ScopeFault& fault) { fault_ = fault; }
  void ClearFault() { fault_ = {}; }

  // The data length of the next answer to a command whose reply may have any
  // length (21, 24, 48); without it such answers run through a fixed cycle of
  // lengths, 0 among them.
  void SetNextAnyLength(std::uint16_t length);

  // How long the accessory takes to follow a toggle of the driver's
  // handshake bit.
  void SetResponseDelay(std::uint64_t nanoseconds) { responseDelay_ = nanoseconds; }

  // Every packet received, and every answer given (the bytes it sent back,
  // one entry per packet, in the same order).
  const std::vector<ScopePacket>& Received() const { return received_; }
  const std::vector<std::vector<std::uint8_t>>& Answers() const { return answers_; }
  // The lengths of the reset pulses seen, in nanoseconds.
  const std::vector<std::uint64_t>& ResetPulses() const { return resetPulses_; }
  // Values written to the port's control register (port base + 2).
  const std::vector<std::uint8_t>& ControlRegisterWrites() const { return controlWrites_; }
  // The nibbles in latch groups 0x60 (the command latch) and 0x30 (control).
  std::uint8_t CommandLatch() const { return commandLatch_; }
  std::uint8_t ControlLatch() const { return control_; }
  void ClearRecords();

 private:
  std::vector<std::uint8_t> AnswerFor(const std::vector<std::uint8_t>& packet);
  void Latch(std::uint8_t group, std::uint8_t nibble);
  void OnControl(std::uint8_t control);
  void Schedule();
  void CatchUp();
  void Act();
  void TakeNibble(std::uint8_t nibble);
  void PacketComplete(bool complete);
  std::vector<std::uint8_t> ApplyFault(std::vector<std::uint8_t> answer) const;
  void Restart();

  const VirtualClock& clock_;
  ScopeFault fault_;
  std::uint64_t responseDelay_ = 2000;

  std::uint8_t lastWrite_ = 0;
  std::uint8_t data_ = 0;
  std::uint8_t control_ = 0;
  std::uint8_t commandLatch_ = 0;

  bool line_ = false;
  std::uint8_t presented_ = 0;
  bool pending_ = false;
  std::uint64_t due_ = 0;

  bool inReset_ = false;
  std::uint64_t resetStart_ = 0;

  bool receiving_ = false;
  std::uint32_t nibblesTaken_ = 0;
  std::vector<std::uint8_t> rx_;
  std::vector<std::uint8_t> tx_;  // the answer, one nibble per entry
  std::size_t txAt_ = 0;

  bool anyLengthSet_ = false;
  std::uint16_t nextAnyLength_ = 0;
  std::size_t anyCycle_ = 0;

  std::vector<ScopePacket> received_;
  std::vector<std::vector<std::uint8_t>> answers_;
  std::vector<std::uint64_t> resetPulses_;
  std::vector<std::uint8_t> controlWrites_;
};

}  // namespace corva::sim
