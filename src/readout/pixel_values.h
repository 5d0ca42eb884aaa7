// What the line readouts make of a digitised sample: the offset taken off,
// the saturation mark, and the subtraction of a caller's line with the
// pedestal put back. Also the caller's pixel buffer, which is the
// application's memory and need not be aligned for 16-bit words.
#pragma once

#include <cstdint>
#include <cstring>

#include "clears_offsets.h"

namespace corva {

// The caller's line: 16-bit little-endian values, entry 0 first.
class LineBuffer {
 public:
  explicit LineBuffer(void* memory) : bytes_(static_cast<unsigned char*>(memory)) {}
  std::uint16_t Get(int entry) const {
    std::uint16_t value;
    std::memcpy(&value, bytes_ + 2 * entry, sizeof value);
    return value;
  }
  void Set(int entry, std::uint16_t value) {
    std::memcpy(bytes_ + 2 * entry, &value, sizeof value);
  }

 private:
  unsigned char* bytes_;
};

// Above `limit` a value is saturated and carries `mark` instead.
struct PixelScale {
  std::uint32_t limit;
  std::uint16_t mark;
};

constexpr PixelScale kScale16{63000, 0xFFFF};

// The sample less the offset (0 below it), marked when above the limit.
constexpr std::uint16_t Corrected(std::uint32_t sample, std::uint32_t offset, PixelScale scale) {
  const std::uint32_t v = sample >= offset ? sample - offset : 0;
  return v > scale.limit ? scale.mark : static_cast<std::uint16_t>(v);
}

// v less the subtrahend with the pedestal put back, clamped to 0 and marked
// above the limit; a marked value or subtrahend stays marked.
constexpr std::uint16_t Subtracted(std::uint16_t v, std::uint16_t subtrahend, PixelScale scale) {
  if (v == scale.mark || subtrahend == scale.mark) {
    return scale.mark;
  }
  const std::int32_t d = std::int32_t{v} - subtrahend + kPedestal;
  if (d < 0) {
    return 0;
  }
  return static_cast<std::uint32_t>(d) > scale.limit ? scale.mark : static_cast<std::uint16_t>(d);
}

// The subtrahend of an entry: the caller's value for a subtracting readout,
// else the pedestal, which leaves the corrected value as it is.
inline std::uint16_t SubtrahendOf(const LineBuffer& buffer, int entry, bool subtract) {
  return subtract ? buffer.Get(entry) : kPedestal;
}

}  // namespace corva
