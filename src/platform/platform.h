// What the driver core needs from the operating system, besides port access
// and the millisecond counter (platform_io.h). Each platform directory
// implements these; tests of the host build can observe them.
#pragma once

#include <cstdint>

namespace corva::platform {

// Scheduling priority of the process (a priority class) and of the calling
// thread, in the Windows scale: class 0x20 normal, 0x100 real time; thread
// priority 0 normal, 15 time critical.
constexpr std::uint32_t kNormalPriorityClass = 0x20;
constexpr std::uint32_t kRealtimePriorityClass = 0x100;
constexpr std::int32_t kThreadPriorityNormal = 0;
constexpr std::int32_t kThreadPriorityTimeCritical = 15;

std::uint32_t GetPriorityClass();
std::int32_t GetThreadPriority();
void SetPriorityClass(std::uint32_t priorityClass);
void SetThreadPriority(std::int32_t threadPriority);

// The number of processes that have the driver attached.
std::int32_t AttachedProcesses();

// The cross-process mutex: EnterMutex returns 0 when a finite wait timed out,
// 1 otherwise (the caller then owns it, recursively); ReleaseMutex returns
// nonzero when the calling thread owned it and released it once.
std::int32_t EnterMutex(std::uint32_t milliseconds);
std::int32_t ReleaseMutex();

}  // namespace corva::platform
