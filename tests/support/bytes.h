// Byte strings for comparing port traffic and packed interface records.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace corva::test {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a packed record as a caller's memory holds them.
template <typename Record>
Bytes RecordBytes(const Record& record) {
  Bytes bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

// Nibbles written as a string of hex digits, spaces ignored: "A 5 9 0".
inline Bytes HexNibbles(const std::string& digits) {
  Bytes nibbles;
  for (const char c : digits) {
    if (c != ' ') {
      nibbles.push_back(static_cast<std::uint8_t>(std::stoi(std::string(1, c), nullptr, 16)));
    }
  }
  return nibbles;
}

// `a` followed by `b`.
inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace corva::test
