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

// The number of processes that have the driver attached (on the host
// counted up to 2: whether this one is alone). A process whose attach could
// not count it reports 2: it cannot know that it is alone.
std::int32_t AttachedProcesses();

// The cross-process mutex: EnterMutex returns 0 when a finite wait timed out
// (or, in a process whose attach found no mutex, for every wait), 1 otherwise
// (the caller then owns it, recursively); ReleaseMutex returns nonzero when
// the calling thread owned it and released it once.
std::int32_t EnterMutex(std::uint32_t milliseconds);
std::int32_t ReleaseMutex();

// ---- Process attach -------------------------------------------------------

// The names of the two objects that every process with the driver loaded
// shares: the section that counts the attached processes, and the mutex.
struct SharedObjectNames {
  const char* section;
  const char* mutex;
};
inline constexpr SharedObjectNames kSharedObjectNames{"corvaantdllmemfilemap1",
                                                      "corvaa32dllmutexable"};

// What process attach hands to the driver state.
struct AttachedObjects {
  void* mapping;              // this process's view of the section
  std::int32_t* attachCount;  // the count word inside that view
  void* mutex;                // the shared mutex
};

// Opens (creating them if need be) the section and the mutex of these names
// and counts this process. False when any step fails: nothing is counted.
// Where a failed attach cannot refuse the load (the host), the mutex stays
// open if it could be opened, for the serialising calls of the uncounted
// process, until DetachProcess. Attaching twice without detaching in between
// fails.
bool AttachProcess(const SharedObjectNames& names, AttachedObjects& objects);
// Uncounts this process (unless it is a child forked from the process that
// attached, which was never counted) and closes both objects.
void DetachProcess();
// The attached processes of a section, counted from outside: opens nothing
// for writing and counts nobody. 0 when the section does not exist.
std::int32_t CountAttachedProcesses(const char* sectionName);

// Pseudo-handles of the current process and thread: like those of the
// Windows kernel, they always denote whoever uses them.
void* CurrentProcessHandle();
void* CurrentThreadHandle();

}  // namespace corva::platform
