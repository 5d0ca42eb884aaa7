// One driver command in the driver's turn (DriverLock).
#pragma once

#include <system_error>

namespace corva::detail {

std::error_code CameraCommand(int command, void* parameters, void* results);
std::error_code ScopeCommand(int command, void* parameters, void* results);

}  // namespace corva::detail
