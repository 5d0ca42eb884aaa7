// Telescope packets: A5, command, 16-bit length, data, 16-bit sum, each byte
// sent as two nibbles, high nibble first. Every command that the accessory
// carries out is one exchange: the packet goes out of scopeTx, and the
// accessory answers with one acknowledgement byte or with a reply packet.
#pragma once

#include <cstdint>

#include "parallel_port.h"

namespace corva {

constexpr std::uint8_t kScopeStartByte = kFrameStartByte;
constexpr std::uint8_t kScopeAck = kAckByte;
constexpr std::uint8_t kScopeNak = kNakByte;
constexpr std::uint8_t kScopeCan = kCanByte;
constexpr int kScopePacketOverhead = 6;  // start, command, two length bytes, two sum bytes
// A handshake wait gives up once more than this many ticks have passed.
constexpr std::uint32_t kScopeTimeoutTicks = 5;
// The reply length of a command whose reply packet may have any length.
constexpr std::int16_t kScopeAnyLength = -1;

// ResOk when the caller's records hold what `command` needs: a parameter
// record where the packet takes bytes from it, a result record where the
// reply carries data, a data pointer wherever a count of bytes is to be sent
// from it, and a packet that fits scopeTx. ResBadParameter otherwise.
// Numbers that the accessory does not take need no records and pass.
[[nodiscard]] std::int16_t ScopeCheckRequest(std::int16_t command, const void* parameters,
                                             const void* results);

// Builds the packet of `command` from the caller's parameter record in
// scopeTx and gives its total length. ResBadCommand for a number the
// accessory does not take; ResBadParameter, before anything is built, for a
// packet that would not fit scopeTx or a record that is missing.
[[nodiscard]] std::int16_t ScopeEncodePacket(std::int16_t command, const void* parameters,
                                             std::uint16_t& packetLength);

// Sends the first packetLength bytes of scopeTx. ResOk or ResTxTimeout.
[[nodiscard]] std::int16_t ScopeSendPacket(std::uint16_t packetLength);

// Opens the reply phase and receives what `command` is answered with: an
// acknowledgement byte or a reply packet, whose data goes to `results` from
// the first byte on. Any failure leaves control nibble 0 on the port.
[[nodiscard]] std::int16_t ScopeReceiveReply(std::int16_t command, void* results);

// One acknowledgement byte: 0x06 ResOk, 0x15 ResNak, 0x18 ResCan, anything
// else ResBadReply; ResRxTimeout when it does not come in time.
[[nodiscard]] std::int16_t ScopeReceiveAck();

// One reply packet of `expectedLength` data bytes (kScopeAnyLength: any).
[[nodiscard]] std::int16_t ScopeReceiveFrame(std::int16_t command, std::uint8_t* results,
                                             std::int16_t expectedLength);

}  // namespace corva
