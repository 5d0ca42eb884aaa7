#include "scope_packets.h"

#include <cstddef>
#include <cstring>

#include "corvaa32.h"
#include "driver_state.h"
#include "scope_port.h"
#include "timebase.h"

namespace corva {

namespace {

// What a command sends and what answers it. Payload: a count of bytes from
// the start of the parameter record, or one of the markers below. Reply: the
// data length the reply packet announces, kAck for one acknowledgement byte,
// or kScopeAnyLength.
constexpr std::int8_t kRefused = -1;
constexpr std::int8_t kVariable = -2;  // a fixed prefix, then `count` bytes at `data`
constexpr std::int8_t kRaw = -3;       // the caller's own header, data inline
constexpr std::int16_t kAck = -2;
constexpr std::int16_t kAny = kScopeAnyLength;

struct CommandRow {
  std::int8_t payload;
  std::int16_t reply;
};

constexpr CommandRow kNone = {kRefused, 0};

// Indexed by command number, 0 to 64.
constexpr CommandRow kCommands[] = {
    kNone,
    {0, 18},
    {8, kAck},
    {0, kAck},
    {0, 2},  // 0-4
    {2, 4},
    {8, kAck},
    {0, kAck},
    {10, kAck},
    {0, kAck},  // 5-9
    {8, kAck},
    {2, kAck},
    {2, kAck},
    {4, kAck},
    {2, kAck},  // 10-14
    {0, kAck},
    {2, kAck},
    {kVariable, kAck},
    {2, kAck},
    {6, kAck},  // 15-19
    {0, 2},
    {0, kAny},
    {0, 24},
    {kVariable, kAck},
    {6, kAny},  // 20-24
    {0, 2},
    {4, kAck},
    {20, kAck},
    {0, 26},
    {0, 2},  // 25-29
    {0, 12},
    {4, kAck},
    {0, 4},
    {4, kAck},
    {0, 4},  // 30-34
    {0, 36},
    {0, 34},
    {0, 44},
    {24, kAck},
    kNone,  // 35-39
    kNone,
    kNone,
    kNone,
    kNone,
    kNone,  // 40-44
    kNone,
    kNone,
    kNone,
    {0, kAny},
    {kVariable, kAck},  // 45-49
    {6, kAck},
    {0, 2},
    {2, kAck},
    {0, 2},
    {2, kAck},  // 50-54
    {0, kAck},
    {10, kAck},
    kNone,
    kNone,
    kNone,  // 55-59
    kNone,
    kNone,
    kNone,
    kNone,
    {kRaw, kAny},  // 60-64
};
constexpr int kCommandCount = static_cast<int>(sizeof(kCommands) / sizeof(kCommands[0]));
static_assert(kCommandCount == 65);

// The most data bytes a packet can carry in scopeTx.
constexpr unsigned kMaxData = kScopeTxSize - kScopePacketOverhead;

const CommandRow* RowFor(std::int16_t command) {
  if (command < 0 || command >= kCommandCount || kCommands[command].payload == kRefused) {
    return nullptr;
  }
  return &kCommands[command];
}

// Where a packet's header and data come from.
struct PacketShape {
  std::uint8_t start;
  std::uint8_t commandByte;
  const std::uint8_t* fixed;  // the bytes taken from the parameter record
  unsigned fixedLength;
  const std::uint8_t* variable;  // the bytes at the record's data pointer
  unsigned variableLength;
};

template <typename Record>
std::int16_t VariableShape(const std::uint8_t* record, PacketShape& shape) {
  Record params;
  std::memcpy(&params, record, sizeof params);
  if (params.count != 0 && params.data == nullptr) {
    return ResBadParameter;
  }
  shape.fixedLength = offsetof(Record, data);
  shape.variable = params.data;
  shape.variableLength = params.count;
  return ResOk;
}

std::int16_t ShapeOf(std::int16_t command, const void* parameters, PacketShape& shape) {
  const CommandRow* row = RowFor(command);
  if (row == nullptr) {
    return ResBadCommand;
  }
  const auto* record = static_cast<const std::uint8_t*>(parameters);
  shape = {kScopeStartByte, static_cast<std::uint8_t>(command), record, 0, nullptr, 0};
  if (row->payload != 0 && record == nullptr) {
    return ResBadParameter;
  }
  std::int16_t result = ResOk;
  if (row->payload == kRaw) {
    // Only the header is read as a record: the caller's record holds as many
    // data bytes as its length counts.
    std::uint8_t header[offsetof(ScopeRawParams, data)];
    std::memcpy(header, record, sizeof header);
    shape.start = header[offsetof(ScopeRawParams, startByte)];
    shape.commandByte = header[offsetof(ScopeRawParams, commandByte)];
    shape.fixed = record + offsetof(ScopeRawParams, data);
    shape.fixedLength = header[offsetof(ScopeRawParams, length)] +
                        (unsigned{header[offsetof(ScopeRawParams, length) + 1]} << 8);
  } else if (row->payload == kVariable) {
    result = command == ScopeCmdBytes     ? VariableShape<ScopeBytesParams>(record, shape)
             : command == ScopeCmdPrefix4 ? VariableShape<ScopePrefix4Params>(record, shape)
                                          : VariableShape<ScopePrefix2Params>(record, shape);
  } else {
    shape.fixedLength = static_cast<unsigned>(row->payload);
  }
  if (result == ResOk && shape.fixedLength + shape.variableLength > kMaxData) {
    result = ResBadParameter;
  }
  return result;
}

// Polls the accessory's handshake line until it matches the driver's bit;
// false once more than kScopeTimeoutTicks have passed since `start`.
bool WaitReady(std::uint32_t start) {
  return AwaitHandshake(ScopeReady, start, kScopeTimeoutTicks);
}

}  // namespace

std::int16_t ScopeCheckRequest(std::int16_t command, const void* parameters, const void* results) {
  const CommandRow* row = RowFor(command);
  if (row == nullptr) {
    return ResOk;  // refused by the encoding, with ResBadCommand
  }
  PacketShape shape;
  const std::int16_t result = ShapeOf(command, parameters, shape);
  if (result != ResOk) {
    return result;
  }
  return row->reply != kAck && results == nullptr ? std::int16_t{ResBadParameter}
                                                  : std::int16_t{ResOk};
}

std::int16_t ScopeEncodePacket(std::int16_t command, const void* parameters,
                               std::uint16_t& packetLength) {
  PacketShape shape;
  const std::int16_t refusal = ShapeOf(command, parameters, shape);
  if (refusal == ResBadParameter) {
    return refusal;
  }
  std::uint8_t* tx = driverState.scope.scopeTx;
  tx[0] = kScopeStartByte;
  tx[1] = static_cast<std::uint8_t>(command);
  if (refusal != ResOk) {
    return refusal;
  }
  tx[0] = shape.start;
  tx[1] = shape.commandByte;
  unsigned sum = unsigned{tx[0]} + tx[1];
  unsigned at = 2;
  const auto put = [&](unsigned byte) {
    tx[at++] = static_cast<std::uint8_t>(byte);
    sum += byte & 0xFF;
  };
  const unsigned total = shape.fixedLength + shape.variableLength;
  put(total & 0xFF);
  put(total >> 8);
  for (unsigned i = 0; i < shape.fixedLength; ++i) {
    put(shape.fixed[i]);
  }
  for (unsigned i = 0; i < shape.variableLength; ++i) {
    put(shape.variable[i]);
  }
  const unsigned checksum = sum & 0xFFFF;
  put(checksum & 0xFF);
  put(checksum >> 8);
  packetLength = static_cast<std::uint16_t>(at);
  return ResOk;
}

std::int16_t ScopeSendPacket(std::uint16_t packetLength) {
  const std::uint8_t* tx = driverState.scope.scopeTx;
  std::uint32_t start = TickNow();
  // The first nibble goes out with the first-nibble bit; the latch learns
  // the new control bits with that nibble.
  driverState.scope.scopeControlShadow = scope_control::kSending | scope_control::kFirst;
  for (unsigned i = 0;; ++i) {
    if (!WaitReady(start)) {
      break;
    }
    if (i == packetLength) {
      return ResOk;  // the accessory has taken the last nibble
    }
    ScopeSendNibble(static_cast<std::uint8_t>(tx[i] >> 4));
    start = TickNow();
    if (!WaitReady(start)) {
      break;
    }
    driverState.scope.scopeControlShadow &= static_cast<std::uint8_t>(~scope_control::kFirst);
    ScopeSendNibble(tx[i] & 0x0F);
    start = TickNow();
  }
  ScopeLatchWrite(scope_latch::kControl, 0);
  return ResTxTimeout;
}

std::int16_t ScopeReceiveReply(std::int16_t command, void* results) {
  // Clearing the sending bit with one more toggle turns the line round: the
  // accessory answers from now on.
  driverState.scope.scopeControlShadow &= static_cast<std::uint8_t>(~scope_control::kSending);
  ScopeSendNibble(0);
  const CommandRow* row = RowFor(command);
  std::int16_t result = ResBadCommand;
  if (row != nullptr) {
    result = row->reply == kAck
                 ? ScopeReceiveAck()
                 : ScopeReceiveFrame(command, static_cast<std::uint8_t*>(results), row->reply);
  }
  if (result != ResOk) {
    ScopeLatchWrite(scope_latch::kControl, 0);
  }
  return result;
}

std::int16_t ScopeReceiveAck() {
  const std::uint32_t start = TickNow();  // one time-out for the whole byte
  if (!WaitReady(start)) {
    return ResRxTimeout;
  }
  unsigned value = unsigned{ScopeReceiveNibble(1)} << 4;
  if (!WaitReady(start)) {
    return ResRxTimeout;
  }
  value += ScopeReceiveNibble(0);
  return AcknowledgementResult(value);
}

std::int16_t ScopeReceiveFrame(std::int16_t command, std::uint8_t* results,
                               std::int16_t expectedLength) {
  enum Field { kStart, kCommand, kLengthLow, kLengthHigh, kData, kSumLow, kSumHigh };
  std::uint32_t start = TickNow();
  unsigned sum = 0;
  unsigned length = 0;
  unsigned stored = 0;
  unsigned received = 0;
  Field field = kStart;
  for (;;) {
    // Both nibbles of a byte share one time-out.
    if (!WaitReady(start)) {
      return ResRxTimeout;
    }
    unsigned byte = unsigned{ScopeReceiveNibble(1)} << 4;
    if (!WaitReady(start)) {
      return ResRxTimeout;
    }
    // The last nibble of the frame is not acknowledged, so the handshake bit
    // ends where the accessory's line is.
    byte += ScopeReceiveNibble(field == kSumHigh ? 0 : 1);
    if (field < kSumLow) {
      sum += byte;
    }
    switch (field) {
      case kStart:
        if (const std::int16_t answer = FrameStartResult(byte); answer != ResOk) {
          return answer;
        }
        field = kCommand;
        break;
      case kCommand:
        if (command != ScopeCmdRaw && byte != static_cast<unsigned>(command)) {
          return ResBadReply;
        }
        field = kLengthLow;
        break;
      case kLengthLow:
        length = byte;
        field = kLengthHigh;
        break;
      case kLengthHigh:
        length += byte << 8;
        stored = 0;
        if (expectedLength != kScopeAnyLength && length != static_cast<unsigned>(expectedLength)) {
          return ResBadLength;
        }
        field = length == 0 ? kSumLow : kData;
        break;
      case kData:
        results[stored++] = static_cast<std::uint8_t>(byte);
        if (stored == length) {
          field = kSumLow;
        }
        break;
      case kSumLow:
        received = byte;
        field = kSumHigh;
        break;
      case kSumHigh:
        received += byte << 8;
        return received == (sum & 0xFFFF) ? std::int16_t{ResOk} : std::int16_t{ResChecksum};
    }
    start = TickNow();
  }
}

}  // namespace corva
