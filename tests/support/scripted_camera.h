// The camera's side of the nibble handshake, played against a
// RecordingMachine from a script of replies: it takes each packet nibble the
// driver hands over, then presents the nibbles of the scripted reply one per
// toggle of the driver's handshake bit. It also stands in for the interval
// timer (so a beep ends) and counts the beeps.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "recording_machine.h"

namespace corva::test {

using Nibbles = std::vector<std::uint8_t>;

// What the camera does in one exchange.
struct Exchange {
  Nibbles reply;                // presented after the turnaround, in order
  int takeNibbles = -1;         // packet nibbles taken before the camera falls silent; -1: all
  std::uint32_t takeDelay = 0;  // milliseconds before each packet nibble is taken
  std::vector<std::uint32_t> replyDelays;  // milliseconds before reply nibble i; missing: 0
};

Nibbles Ack();
Nibbles Nak();
Nibbles Can();
// A data frame: A 5, the type, the length, the bytes as nibble pairs.
Nibbles Frame(std::uint8_t type, const std::vector<std::uint8_t>& bytes);
// Splits bytes into nibbles, high first.
Nibbles BytesToNibbles(const std::vector<std::uint8_t>& bytes);

// The latch writes on a port's data register, as group + nibble, in order:
// every latch write strobes its byte twice, select bytes not at all.
std::vector<std::uint8_t> LatchWrites(const RecordingMachine& machine, std::uint16_t port);
// The nibbles strobed into one latch group (0x20, 0x30, ...), in order.
Nibbles LatchNibbles(const RecordingMachine& machine, std::uint16_t port, std::uint8_t group);

class ScriptedCamera {
 public:
  // Installs itself as the machine's reader; the camera hangs on `port`.
  ScriptedCamera(RecordingMachine& machine, std::uint16_t port);

  // Exchanges in the order the packets will come.
  void Then(Exchange exchange) { script_.push_back(std::move(exchange)); }
  void Then(Nibbles reply) {
    Exchange exchange;
    exchange.reply = std::move(reply);
    Then(std::move(exchange));
  }

  // Answers a completed packet when the script has run out; unset, the
  // camera stays silent after the packet.
  std::function<Nibbles(const Nibbles& packet)> respond;

  // Every packet that was begun, as far as the camera took it.
  std::vector<Nibbles> packets;
  // Beeps of the PC speaker so far.
  int Beeps() const { return beeps_; }
  // The camera's handshake line.
  int line() const { return line_; }
  // The last control nibble the driver strobed in.
  std::uint8_t control() const { return latches_[3]; }
  std::size_t ScriptLeft() const { return script_.size(); }
  // Forgets the traffic so far (the machine's log and the packets), between
  // two exchanges.
  void ClearRecord();
  // Reply nibbles presented in the present exchange.
  std::size_t Presented() const { return replyIndex_; }
  // Millisecond at which the last reply nibble of an exchange was presented.
  std::uint32_t replyEndedAt() const { return replyEndedAt_; }

 private:
  std::uint8_t Read(std::uint16_t port);
  void Sync();
  void OnControl(std::uint8_t nibble);
  void StartPacket();
  void Act();
  bool PacketComplete() const;
  std::uint32_t Now() const { return machine_.milliseconds; }

  RecordingMachine& machine_;
  std::uint16_t port_;
  std::deque<Exchange> script_;
  Exchange current_;
  bool replying_ = false;
  std::size_t replyIndex_ = 0;
  std::size_t seen_ = 0;          // log entries looked at
  std::uint8_t latches_[8] = {};  // by group
  std::uint8_t presented_ = 0;
  int line_ = 0;
  bool inPacket_ = false;
  std::uint32_t toggledAt_ = 0;
  std::uint16_t timer_ = 0;
  bool timerHigh_ = false;
  int beeps_ = 0;
  std::uint32_t replyEndedAt_ = 0;
};

}  // namespace corva::test
