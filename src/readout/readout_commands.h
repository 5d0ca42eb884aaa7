// The readout engine's camera commands, which the camera dispatcher calls.
// Each takes the caller's records as the dispatcher received them; the
// dispatcher has already refused null records the command needs.
#pragma once

#include <cstdint>

namespace corva {

[[nodiscard]] std::int16_t ReadoutLineCommand(void* parameters, void* results,
                                              bool subtract);                   // 3, 14
[[nodiscard]] std::int16_t DumpLinesCommand(void* parameters);                  // 4
[[nodiscard]] std::int16_t ReadOffsetCommand(void* parameters, void* results);  // 16

}  // namespace corva
