#pragma once

#include <cstdint>

namespace corva {

// The telescope-accessory command entry point behind OrxDrvCommand.
[[nodiscard]] std::int16_t DispatchScopeCommand(std::int32_t command, void* parameters,
                                                void* results);

// The telescope link command: chooses the port, puts it into its idle state
// and proves with the probe (command 25) that an accessory answers. Every
// failure of the probe is ResNoScope and leaves the link down.
[[nodiscard]] std::int16_t ScopeLink(void* parameters, void* results);

}  // namespace corva
