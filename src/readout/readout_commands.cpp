#include "corvaa32.h"
#include "handlers.h"

namespace corva {

std::int16_t ReadoutLineCommand(void*, void*, bool) { return ResBadCommand; }

std::int16_t DumpLinesCommand(void*) { return ResBadCommand; }

std::int16_t ReadOffsetCommand(void*, void*) { return ResBadCommand; }

}  // namespace corva
