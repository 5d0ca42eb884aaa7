#include "corvaa32.h"
#include "handlers.h"

namespace corva {

std::int16_t SetCoolingCommand(void*) { return ResBadCommand; }

std::int16_t CoolingStatusCommand(void*) { return ResBadCommand; }

std::int16_t ActivateRelaysCommand(void*) { return ResBadCommand; }

std::int16_t PulsesCommand(void*) { return ResBadCommand; }

std::int16_t ControlOutputsCommand(void*) { return ResBadCommand; }

}  // namespace corva
