// The library's entry function, split into its two events, and the result
// arithmetic of the NR entry points.
#pragma once

#include <cstdint>

#include "platform.h"

namespace corva {

// Notes the calling process's and thread's priority in the driver state,
// as the entry function does at each of its calls.
void SaveCallerPriority();

// Process attach: opens or creates the section and the mutex of these names,
// counts this process and fills the kernel-object fields of the driver
// state. False when any step failed; nothing is counted then.
bool ProcessAttach(const platform::SharedObjectNames& names = platform::kSharedObjectNames);
// Process detach: uncounts this process (if its attach counted it) and
// closes both objects.
void ProcessDetach();

// A result code as the NR command entry points return it: 0 stays 0, any
// other code is widened with its sign and raised by 1000.
[[nodiscard]] std::int32_t WithNrOffset(std::int16_t result);
// The same in 16-bit arithmetic, as the serialising entry points return it.
[[nodiscard]] std::int16_t WithNrOffset16(std::uint16_t result);

}  // namespace corva
