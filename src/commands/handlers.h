// The camera command handlers that DuzUruCommand dispatches to. Each takes
// the caller's records as the dispatcher received them and returns a result
// code; the dispatcher has already refused null records the command needs.
#pragma once

#include <cstdint>

namespace corva {

std::int16_t StartExposureCommand(void* parameters);                // 1
std::int16_t EndExposureCommand(void* parameters);                  // 2
std::int16_t SetCoolingCommand(void* parameters);                   // 5
std::int16_t CoolingStatusCommand(void* results);                   // 6
std::int16_t ActivateRelaysCommand(void* parameters);               // 7
std::int16_t PulsesCommand(void* parameters);                       // 8
std::int16_t LinkCommand(void* parameters, void* results);          // 9 (results may be null)
std::int16_t CcdInfoCommand(void* parameters, void* results);       // 11
std::int16_t QueryStatusCommand(void* parameters, void* results);   // 12
std::int16_t ControlOutputsCommand(void* parameters);               // 13
std::int16_t AuxSendCommand(void* parameters, void* results);       // 19
std::int16_t AuxStatusCommand(void* results);                       // 20
std::int16_t AuxPositionCommand(void* parameters);                  // 21
std::int16_t AuxModeCommand(void* parameters);                      // 22
std::int16_t PortWriteBytesCommand(void* parameters);               // 23
std::int16_t PortWriteByteCommand(void* parameters);                // 24
std::int16_t PortReadBitsCommand(void* parameters, void* results);  // 25
std::int16_t PortShiftOutCommand(void* parameters);                 // 26
std::int16_t PortReadWordCommand(void* parameters, void* results);  // 27

}  // namespace corva
