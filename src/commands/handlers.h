// The camera command handlers that DuzUruCommand dispatches to. Each takes
// the caller's records as the dispatcher received them and returns a result
// code; the dispatcher has already refused null records the command needs.
#pragma once

#include <cstdint>

namespace corva {

[[nodiscard]] std::int16_t StartExposureCommand(void* parameters);        // 1
[[nodiscard]] std::int16_t EndExposureCommand(void* parameters);          // 2
[[nodiscard]] std::int16_t SetCoolingCommand(void* parameters);           // 5
[[nodiscard]] std::int16_t CoolingStatusCommand(void* results);           // 6
[[nodiscard]] std::int16_t ActivateRelaysCommand(void* parameters);       // 7
[[nodiscard]] std::int16_t PulsesCommand(void* parameters);               // 8
[[nodiscard]] std::int16_t LinkCommand(void* parameters, void* results);  // 9 (results may be null)
[[nodiscard]] std::int16_t CcdInfoCommand(void* parameters, void* results);       // 11
[[nodiscard]] std::int16_t QueryStatusCommand(void* parameters, void* results);   // 12
[[nodiscard]] std::int16_t ControlOutputsCommand(void* parameters);               // 13
[[nodiscard]] std::int16_t AuxSendCommand(void* parameters, void* results);       // 19
[[nodiscard]] std::int16_t AuxStatusCommand(void* results);                       // 20
[[nodiscard]] std::int16_t AuxPositionCommand(void* parameters);                  // 21
[[nodiscard]] std::int16_t AuxModeCommand(void* parameters);                      // 22
[[nodiscard]] std::int16_t PortWriteBytesCommand(void* parameters);               // 23
[[nodiscard]] std::int16_t PortWriteByteCommand(void* parameters);                // 24
[[nodiscard]] std::int16_t PortReadBitsCommand(void* parameters, void* results);  // 25
[[nodiscard]] std::int16_t PortShiftOutCommand(void* parameters);                 // 26
[[nodiscard]] std::int16_t PortReadWordCommand(void* parameters, void* results);  // 27

}  // namespace corva
