#include "corvaa32.h"
#include "handlers.h"

namespace corva {

std::int16_t CcdInfoCommand(void*, void*) { return ResBadCommand; }

}  // namespace corva
