// The telescope accessory's command set as the driver passes it on: what
// each command's packet carries from the caller's record, and the answer it
// expects. Also a caller's parameter record for each, with distinct bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>

#include "bytes.h"

namespace corva::test {

struct ScopeCommandRow {
  int command;
  int payload;  // fixed bytes from the parameter record
  int reply;    // data length of the reply packet; kScopeAck; kScopeAny
};
inline constexpr int kScopeAck = -2;
inline constexpr int kScopeAny = -1;

inline void PrintTo(const ScopeCommandRow& row, std::ostream* os) {
  *os << "command " << row.command;
}

inline constexpr ScopeCommandRow kScopeCommands[] = {
    {1, 0, 18},         {2, 8, kScopeAck},   {3, 0, kScopeAck},   {4, 0, 2},
    {5, 2, 4},          {6, 8, kScopeAck},   {7, 0, kScopeAck},   {8, 10, kScopeAck},
    {9, 0, kScopeAck},  {10, 8, kScopeAck},  {11, 2, kScopeAck},  {12, 2, kScopeAck},
    {13, 4, kScopeAck}, {14, 2, kScopeAck},  {15, 0, kScopeAck},  {16, 2, kScopeAck},
    {17, 0, kScopeAck}, {18, 2, kScopeAck},  {19, 6, kScopeAck},  {20, 0, 2},
    {21, 0, kScopeAny}, {22, 0, 24},         {23, 4, kScopeAck},  {24, 6, kScopeAny},
    {25, 0, 2},         {26, 4, kScopeAck},  {27, 20, kScopeAck}, {28, 0, 26},
    {29, 0, 2},         {30, 0, 12},         {31, 4, kScopeAck},  {32, 0, 4},
    {33, 4, kScopeAck}, {34, 0, 4},          {35, 0, 36},         {36, 0, 34},
    {37, 0, 44},        {38, 24, kScopeAck}, {48, 0, kScopeAny},  {49, 2, kScopeAck},
    {50, 6, kScopeAck}, {51, 0, 2},          {52, 2, kScopeAck},  {53, 0, 2},
    {54, 2, kScopeAck}, {55, 0, kScopeAck},  {56, 10, kScopeAck}, {64, 0, kScopeAny},
};

// A caller's parameter record for a command of the table: distinct bytes, and
// three bytes behind the data pointer of the variable-length commands; the
// raw packet names an extended command with five bytes. `payload` is what the
// packet's data field must hold.
struct ScopeCall {
  explicit ScopeCall(const ScopeCommandRow& row) {
    const int command = row.command;
    for (std::size_t i = 0; i < sizeof params; ++i) {
      params[i] = static_cast<std::uint8_t>(command * 5 + i * 3 + 1);
    }
    payload.assign(params, params + row.payload);
    if (command == 17 || command == 23 || command == 49) {
      const std::uint8_t* data = extra;
      const std::uint16_t count = 3;
      std::memcpy(params + row.payload, &data, sizeof data);
      std::memcpy(params + row.payload + sizeof data, &count, sizeof count);
      payload.insert(payload.end(), extra, extra + 3);
    } else if (command == 64) {
      const std::uint8_t header[4] = {0xA5, 0x70, 5, 0};
      std::memcpy(params, header, sizeof header);
      payload.assign(params + 4, params + 9);
    }
    needsParameters = !payload.empty() || command == 17;
  }
  ScopeCall(const ScopeCall&) = delete;  // the record points into itself
  ScopeCall& operator=(const ScopeCall&) = delete;

  void* Parameters() { return needsParameters ? params : nullptr; }

  std::uint8_t params[64];
  std::uint8_t extra[3] = {0xE1, 0xE2, 0xE3};
  Bytes payload;
  bool needsParameters = false;
};

}  // namespace corva::test
