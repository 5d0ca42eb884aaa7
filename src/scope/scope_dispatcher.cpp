#include "scope_dispatcher.h"

#include "corvaa32.h"

namespace corva {

std::int16_t DispatchScopeCommand(std::int32_t, void*, void*) { return ResNoScope; }

}  // namespace corva
