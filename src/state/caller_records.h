// The caller's parameter records: packed, little-endian, and in the
// application's memory, which need not be aligned for them.
#pragma once

#include <cstring>

namespace corva {

// A copy of the record at `memory`.
template <typename Record>
Record LoadRecord(const void* memory) {
  Record record;
  std::memcpy(&record, memory, sizeof record);
  return record;
}

}  // namespace corva
