#include "corvaa32.h"
#include "handlers.h"

namespace corva {

std::int16_t StartExposureCommand(void*) { return ResBadCommand; }

std::int16_t EndExposureCommand(void*) { return ResBadCommand; }

std::int16_t QueryStatusCommand(void*, void*) { return ResBadCommand; }

}  // namespace corva
