#include "corvaa32.h"
#include "handlers.h"

namespace corva {

std::int16_t PortWriteBytesCommand(void*) { return ResBadCommand; }

std::int16_t PortWriteByteCommand(void*) { return ResBadCommand; }

std::int16_t PortReadBitsCommand(void*, void*) { return ResBadCommand; }

std::int16_t PortShiftOutCommand(void*) { return ResBadCommand; }

std::int16_t PortReadWordCommand(void*, void*) { return ResBadCommand; }

}  // namespace corva
