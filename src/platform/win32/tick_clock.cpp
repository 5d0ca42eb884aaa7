// The millisecond counter of the hardware DLL.
#include <windows.h>

#include "platform_io.h"

namespace corva {

std::uint32_t PlatformMilliseconds() { return GetTickCount(); }

}  // namespace corva
