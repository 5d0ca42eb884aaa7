// Byte strings for comparing port traffic and packed interface records.
#pragma once

#include <cstdint>
#include <cstring>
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

// `a` followed by `b`.
inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace corva::test
