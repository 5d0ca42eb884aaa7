// The two objects that every process with the driver loaded shares on the
// host: the section, which records the attached processes, and the mutex.
// Both live in POSIX shared memory under the names of their Windows
// counterparts.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace corva::platform::host {

// A process as the shared objects record it: its pid in bits 0 to 23 and its
// start time (clock ticks since boot) in bits 24 to 62, so that a pid which
// the system has handed on to a new process does not stand for the old one.
// 0 is no process. A start time that could not be read is recorded as 0.
using ProcessStamp = std::uint64_t;
constexpr int kPidBits = 24;
constexpr std::uint64_t kPidMask = (std::uint64_t{1} << kPidBits) - 1;
constexpr std::uint64_t kStartMask = (std::uint64_t{1} << 39) - 1;

constexpr ProcessStamp MakeStamp(std::uint32_t pid, std::uint64_t startTime) {
  return (pid & kPidMask) | ((startTime & kStartMask) << kPidBits);
}

// The stamp of a running process (its start time read from /proc).
ProcessStamp StampOfProcess(std::uint32_t pid);
// Whether the process a stamp names still runs: it exists, is no zombie, and
// started when the stamp says.
bool IsLive(ProcessStamp stamp);

// The section. A fresh one is all zero, which is a valid empty table, so two
// processes that create it at the same moment need no initialisation step:
// each claims a slot of its own with one compare-and-swap and frees it the
// same way. The count of attached processes is the number of slots that name
// a live process; a process that was killed without detaching leaves a slot
// that the next count frees. The count word holds the last count made.
//
// The table has room for every process the system can run at once (its pids
// fit 22 bits), but only the slots below `slotsInUse` are ever looked at: the
// object is sparse, and a process that finds every slot in use backs one more
// page and moves the mark on. The mark never falls back.
constexpr std::uint32_t kMaxProcessSlots = std::uint32_t{1} << 22;
constexpr std::uint32_t kSectionLayout = 0x43564132;  // changes with this layout

struct SharedSection {
  std::int32_t attachCount;
  std::uint32_t layout;      // 0 in a fresh section
  std::uint32_t slotsInUse;  // the slots below it may name processes
  std::uint32_t reserved;
  ProcessStamp slots[kMaxProcessSlots];
};

// The mutex object. `state` is 0 in a fresh object; the process that turns
// it from 0 to its own stamp initialises the mutex (process-shared, robust,
// recursive) and then marks it ready. Should that process die half-way, the
// next one to find its stamp there takes over.
constexpr std::uint64_t kMutexReady = 0x8000000043564D31;  // changes with this layout
constexpr std::uint64_t kReadyBit = std::uint64_t{1} << 63;

struct SharedMutex {
  std::uint64_t state;
  pthread_mutex_t mutex;
};

}  // namespace corva::platform::host
