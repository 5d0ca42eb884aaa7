#include "corvaa32.h"
#include "handlers.h"

namespace corva {

std::int16_t AuxSendCommand(void*, void*) { return ResBadCommand; }

std::int16_t AuxStatusCommand(void*) { return ResBadCommand; }

std::int16_t AuxPositionCommand(void*) { return ResBadCommand; }

std::int16_t AuxModeCommand(void*) { return ResBadCommand; }

}  // namespace corva
