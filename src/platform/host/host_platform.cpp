// Placeholder host services until the process-attach work lands.
#include "platform.h"

namespace corva::platform {

namespace {
std::uint32_t processPriorityClass = kNormalPriorityClass;
thread_local std::int32_t threadPriority = kThreadPriorityNormal;
}  // namespace

std::uint32_t GetPriorityClass() { return processPriorityClass; }
std::int32_t GetThreadPriority() { return threadPriority; }
void SetPriorityClass(std::uint32_t priorityClass) { processPriorityClass = priorityClass; }
void SetThreadPriority(std::int32_t priority) { threadPriority = priority; }

std::int32_t AttachedProcesses() { return 1; }
std::int32_t EnterMutex(std::uint32_t) { return 1; }
std::int32_t ReleaseMutex() { return 1; }

}  // namespace corva::platform
