/*
 * Raises process and thread priority together and puts both back from a snapshot.
 */
#include "priority.h"

#include "platform.h"

namespace corva {

PrioritySnapshot RaisePriority() {
  // Read before the calls below overwrite both values.
  PrioritySnapshot before{platform::GetPriorityClass(), platform::GetThreadPriority()};
  platform::SetPriorityClass(platform::kRealtimePriorityClass);
  platform::SetThreadPriority(platform::kThreadPriorityTimeCritical);
  return before;
}

void RestorePriority(const PrioritySnapshot& before) {
  platform::SetPriorityClass(before.priorityClass);
  // Acts on the calling thread, so restore on the thread that raised.
  platform::SetThreadPriority(before.threadPriority);
}

}  // namespace corva
