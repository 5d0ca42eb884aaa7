#pragma once

#include <cstdint>

namespace corva {

// The telescope-accessory command entry point behind OrxDrvCommand.
std::int16_t DispatchScopeCommand(std::int32_t command, void* parameters, void* results);

}  // namespace corva
