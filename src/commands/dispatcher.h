#pragma once

#include <cstdint>

namespace corva {

// The camera command entry point behind DuzUruCommand.
[[nodiscard]] std::int16_t DispatchCameraCommand(std::int32_t command, void* parameters,
                                                 void* results);

}  // namespace corva
