// Host services: the priority bookkeeping, and process attach with the
// section and the mutex in POSIX shared memory (host_shared.h).
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_shared.h"
#include "platform.h"

namespace corva::platform {

// ---- Priority --------------------------------------------------------------
//
// The host never puts a process into a real-time scheduling class: a thread
// that busy-waits at real-time priority can starve the whole machine. The
// priority class and the thread priority are kept as the driver set them, so
// that the spans that raise them can be observed, and go no further.

namespace {
std::atomic<std::uint32_t> processPriorityClass{kNormalPriorityClass};
thread_local std::int32_t threadPriority = kThreadPriorityNormal;
}  // namespace

std::uint32_t GetPriorityClass() { return processPriorityClass.load(); }
std::int32_t GetThreadPriority() { return threadPriority; }
void SetPriorityClass(std::uint32_t priorityClass) { processPriorityClass.store(priorityClass); }
void SetThreadPriority(std::int32_t priority) { threadPriority = priority; }

void* CurrentProcessHandle() { return reinterpret_cast<void*>(std::intptr_t{-1}); }
void* CurrentThreadHandle() { return reinterpret_cast<void*>(std::intptr_t{-2}); }

// ---- Processes -------------------------------------------------------------

namespace host {

namespace {

struct ProcessStat {
  char state;
  std::uint64_t startTime;
};

// Reads the state and the start time of a process from /proc/<pid>/stat. The
// command name in parentheses may itself hold spaces and parentheses, so the
// fields are counted from the last ')'.
bool ReadProcessStat(std::uint32_t pid, ProcessStat& stat) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char text[1024];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) {
    return false;
  }
  text[length] = '\0';
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) {
    return false;
  }
  ++p;
  // After the name: state (field 3), then fields 4 to 21, then the start time (22).
  int field = 2;
  stat = {'?', 0};
  while (*p != '\0' && field < 22) {
    while (*p == ' ') {
      ++p;
    }
    ++field;
    if (field == 3) {
      stat.state = *p;
    } else if (field == 22) {
      std::uint64_t value = 0;
      while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        ++p;
      }
      stat.startTime = value;
      return true;
    }
    while (*p != '\0' && *p != ' ') {
      ++p;
    }
  }
  return false;
}

}  // namespace

ProcessStamp StampOfProcess(std::uint32_t pid) {
  ProcessStat stat;
  return MakeStamp(pid, ReadProcessStat(pid, stat) ? stat.startTime : 0);
}

bool IsLive(ProcessStamp stamp) {
  const auto pid = static_cast<std::uint32_t>(stamp & kPidMask);
  const std::uint64_t startTime = stamp >> kPidBits;
  if (pid == 0) {
    return false;
  }
  ProcessStat stat;
  if (ReadProcessStat(pid, stat)) {
    if (stat.state == 'Z' || stat.state == 'X') {
      return false;  // ended, not yet collected by its parent
    }
    return startTime == 0 || (stat.startTime & kStartMask) == startTime;
  }
  // Without /proc only the pid can be checked.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace host

// ---- Process attach ----------------------------------------------------------

namespace {

using host::kMaxProcessSlots;
using host::ProcessStamp;
using host::SharedMutex;
using host::SharedSection;

static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::int32_t>::is_always_lock_free);

// What this process holds of the shared objects.
struct HostObjects {
  int sectionFd = -1;
  SharedSection* section = nullptr;
  int mutexFd = -1;
  SharedMutex* mutex = nullptr;
  ProcessStamp stamp = 0;  // the process that attached
  pid_t pid = 0;
  std::int64_t slot = -1;
};
HostObjects objects;

// Set when process attach ran and could not count this process. Such a
// process cannot know whether it is alone, so its serialising calls always
// take the mutex; without a mutex they are refused.
bool uncounted = false;

// Entries of this process into the mutex that it has not released yet.
std::atomic<std::int32_t> mutexEntries{0};

std::atomic_ref<std::uint64_t> Slot(SharedSection* section, std::uint32_t index) {
  return std::atomic_ref<std::uint64_t>(section->slots[index]);
}

std::atomic_ref<std::uint32_t> SlotsInUse(SharedSection* section) {
  return std::atomic_ref<std::uint32_t>(section->slotsInUse);
}

std::atomic_ref<std::int32_t> CountWord(SharedSection* section) {
  return std::atomic_ref<std::int32_t>(section->attachCount);
}

// Gives the object real memory for `length` bytes from `offset`, so that a
// full /dev/shm shows as a failed attach rather than as a fault when the
// bytes are first touched. Where the file system cannot reserve in advance,
// the sparse object serves as it is.
bool Back(int fd, std::size_t offset, std::size_t length) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t first = offset / page * page;
  const std::size_t end = (offset + length + page - 1) / page * page;
  if (fallocate(fd, 0, static_cast<off_t>(first), static_cast<off_t>(end - first)) == 0) {
    return true;
  }
  return errno == EOPNOTSUPP || errno == ENOSYS;
}

// "/name", the form shm_open takes. Names with a '/' of their own are refused.
bool ObjectPath(const char* name, char (&path)[256]) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
      std::strlen(name) + 2 > sizeof path) {
    return false;
  }
  std::snprintf(path, sizeof path, "/%s", name);
  return true;
}

// Who may share the objects: the user whose processes made them, and with
// CORVA_SHARED_GROUP (a group's name or number) the members of that group
// too, for instance the group that may use the parallel port. Nobody else
// can write them, so no other user can truncate them, plant a state in them
// or take the mutex from under its owner.
struct Sharing {
  mode_t mode = 0600;
  bool grouped = false;
  gid_t group = 0;
};

Sharing SharingSetting() {
  Sharing sharing;
  const char* setting = std::getenv("CORVA_SHARED_GROUP");
  if (setting == nullptr || setting[0] == '\0') {
    return sharing;
  }
  char* end = nullptr;
  const unsigned long number = std::strtoul(setting, &end, 10);
  gid_t group = static_cast<gid_t>(number);
  if (*end != '\0') {
    struct group entry;
    struct group* found = nullptr;
    char buffer[4096];
    if (getgrnam_r(setting, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
      std::fprintf(stderr,
                   "libcorvaa32: CORVA_SHARED_GROUP names no group (%s): the camera is shared "
                   "with this user's processes only\n",
                   setting);
      return sharing;
    }
    group = found->gr_gid;
  }
  sharing.mode = 0660;
  sharing.grouped = true;
  sharing.group = group;
  return sharing;
}

// Whether an object may be used: this user's own (narrowed to the sharing
// asked for, should an earlier driver have left it open to all), or the
// configured group's and writable by nobody else. Says why not.
bool Trusted(int fd, const struct stat& status, const Sharing& sharing, const char* path) {
  if (S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
    if ((status.st_mode & 07777) != sharing.mode) fchmod(fd, sharing.mode);
    if (sharing.grouped && status.st_gid != sharing.group) {
      (void)fchown(fd, static_cast<uid_t>(-1), sharing.group);
    }
    return true;
  }
  if (S_ISREG(status.st_mode) && sharing.grouped && status.st_gid == sharing.group &&
      (status.st_mode & 0002) == 0) {
    return true;
  }
  std::fprintf(stderr,
               "libcorvaa32: /dev/shm%s belongs to user %u, group %u, mode %03o: this process "
               "does not share a camera through it and counts as not alone (its serialised "
               "calls are refused). Remove it, or give processes of several users one group "
               "with CORVA_SHARED_GROUP\n",
               path, static_cast<unsigned>(status.st_uid), static_cast<unsigned>(status.st_gid),
               static_cast<unsigned>(status.st_mode & 0777));
  return false;
}

// Opens or creates a shared object of at least `size` bytes and maps it.
// Every process that opens it grows it to the size if it is smaller: growing
// fills with zeros and never touches what is there, so of two processes that
// create the object at the same moment neither undoes the other's work.
void* OpenShared(const char* name, std::size_t size, int& fdOut) {
  char path[256];
  if (!ObjectPath(name, path)) {
    return nullptr;
  }
  const Sharing sharing = SharingSetting();
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    fd = shm_open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, sharing.mode);
    if (fd >= 0) {
      fchmod(fd, sharing.mode);  // not narrowed by this process's umask
      if (sharing.grouped && fchown(fd, static_cast<uid_t>(-1), sharing.group) != 0) {
        std::fprintf(stderr, "libcorvaa32: /dev/shm%s cannot be given group %u: %s\n", path,
                     static_cast<unsigned>(sharing.group), std::strerror(errno));
      }
    } else if (errno == EEXIST) {
      fd = shm_open(path, O_RDWR | O_CLOEXEC, 0);  // ENOENT: removed meanwhile, try again
      if (fd < 0 && errno != ENOENT) {
        std::fprintf(stderr,
                     "libcorvaa32: /dev/shm%s cannot be opened (%s): this process counts as not "
                     "alone (its serialised calls are refused)\n",
                     path, std::strerror(errno));
        return nullptr;
      }
    } else {
      return nullptr;
    }
  }
  if (fd < 0) {
    return nullptr;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !Trusted(fd, status, sharing, path) ||
      (static_cast<std::size_t>(status.st_size) < size &&
       ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    close(fd);
    return nullptr;
  }
  // The first page holds what every process touches first.
  void* view =
      Back(fd, 0, 1) ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (view == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  fdOut = fd;
  return view;
}

// Whether the object behind `fd` still holds `bytes`: an object cut shorter
// would fault at the first access past its end.
bool Holds(int fd, std::size_t bytes) {
  struct stat status;
  return fstat(fd, &status) == 0 && static_cast<std::size_t>(status.st_size) >= bytes;
}

void CloseShared(void* view, std::size_t size, int fd) {
  if (view != nullptr) {
    munmap(view, size);
  }
  if (fd >= 0) {
    close(fd);
  }
}

void SleepMilliseconds(long milliseconds) {
  timespec pause{0, milliseconds * 1000000L};
  nanosleep(&pause, nullptr);
}

bool InitialiseMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) {
    return false;
  }
  const bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                  pthread_mutex_init(mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return ok;
}

// Makes the mutex of a freshly opened object usable exactly once, whichever
// of several processes gets there first.
bool ReadyMutex(SharedMutex* shared, ProcessStamp stamp) {
  std::atomic_ref<std::uint64_t> state(shared->state);
  for (int waited = 0;;) {
    std::uint64_t seen = state.load(std::memory_order_acquire);
    if (seen == host::kMutexReady) {
      return true;
    }
    if ((seen & host::kReadyBit) != 0) {
      return false;  // made by a driver with another layout
    }
    if (seen == 0 || seen == stamp || !host::IsLive(seen)) {
      if (state.compare_exchange_strong(seen, stamp, std::memory_order_acq_rel)) {
        if (!InitialiseMutex(&shared->mutex)) {
          state.store(0, std::memory_order_release);
          return false;
        }
        state.store(host::kMutexReady, std::memory_order_release);
        return true;
      }
      continue;
    }
    // Another process is initialising it, which takes microseconds.
    if (++waited > 5000) {
      return false;
    }
    SleepMilliseconds(1);
  }
}

// Counts the slots that name live processes. With `reap`, slots of processes
// that ended without detaching are freed on the way.
// `enough`: the count at which to stop looking.
std::int32_t CountLive(SharedSection* section, bool reap, ProcessStamp own,
                       std::int32_t enough = INT32_MAX) {
  std::int32_t count = 0;
  const std::uint32_t inUse =
      std::min(SlotsInUse(section).load(std::memory_order_acquire), kMaxProcessSlots);
  for (std::uint32_t i = 0; i < inUse && count < enough; ++i) {
    std::uint64_t stamp = Slot(section, i).load(std::memory_order_acquire);
    if (stamp == 0) {
      continue;
    }
    if (stamp == own || host::IsLive(stamp)) {
      ++count;
    } else if (reap &&
               Slot(section, i).compare_exchange_strong(stamp, 0, std::memory_order_acq_rel)) {
      CountWord(section).fetch_sub(1);
    }
  }
  return count;
}

// Whether the section is still the one attach opened, whole: of this
// layout, and long enough for every slot in use. Checked before every use.
bool SectionUsable() {
  if (objects.section == nullptr || !Holds(objects.sectionFd, offsetof(SharedSection, slots)) ||
      std::atomic_ref<std::uint32_t>(objects.section->layout).load() != host::kSectionLayout) {
    return false;
  }
  const std::uint32_t inUse =
      std::min(SlotsInUse(objects.section).load(std::memory_order_acquire), kMaxProcessSlots);
  return Holds(objects.sectionFd, offsetof(SharedSection, slots) + inUse * sizeof(ProcessStamp));
}

// Whether the mutex object is still whole and ready.
bool MutexUsable() {
  return objects.mutex != nullptr && Holds(objects.mutexFd, sizeof(SharedMutex)) &&
         std::atomic_ref<std::uint64_t>(objects.mutex->state).load(std::memory_order_acquire) ==
             host::kMutexReady;
}

// The count of live processes; 2, "not alone", when the section cannot be
// trusted any more, so that serialising calls take the mutex.
std::int32_t Recount() {
  if (!SectionUsable()) {
    return 2;
  }
  // A forked child counts its parent's slot like any other process's.
  const ProcessStamp own = getpid() == objects.pid ? objects.stamp : 0;
  const std::int32_t count = CountLive(objects.section, true, own);
  std::atomic_ref<std::int32_t>(objects.section->attachCount).store(count);
  return count;
}

// Claims a slot for this process. A slot that already holds this process's
// stamp is its own from before an exec, when the earlier program image had
// the driver loaded and never detached: it is taken over, not doubled. When
// every slot in use names a live process the table grows by one slot, and the
// search starts again (another process may have taken the new slot first).
// -1 only when the table cannot grow.
std::int64_t ClaimSlot(SharedSection* section, int fd, ProcessStamp stamp) {
  std::atomic_ref<std::uint32_t> inUse = SlotsInUse(section);
  std::uint32_t seenInUse = std::min(inUse.load(std::memory_order_acquire), kMaxProcessSlots);
  for (std::uint32_t i = 0; i < seenInUse; ++i) {
    if (Slot(section, i).load(std::memory_order_acquire) == stamp) {
      return i;
    }
  }
  // A free slot is taken without asking after anybody, so that a load costs
  // the same however many processes run; the slots of processes that ended
  // without detaching are freed by the looks of later calls, and only looked
  // for here once the table cannot grow.
  bool reaped = false;
  for (;;) {
    for (std::uint32_t i = 0; i < seenInUse; ++i) {
      std::uint64_t seen = Slot(section, i).load(std::memory_order_acquire);
      if (seen == 0 &&
          Slot(section, i).compare_exchange_strong(seen, stamp, std::memory_order_acq_rel)) {
        CountWord(section).fetch_add(1);
        return i;
      }
    }
    if (seenInUse < kMaxProcessSlots &&
        Back(fd, offsetof(SharedSection, slots) + seenInUse * sizeof(ProcessStamp),
             sizeof(ProcessStamp))) {
      inUse.compare_exchange_strong(seenInUse, seenInUse + 1, std::memory_order_acq_rel);
      seenInUse = std::min(inUse.load(std::memory_order_acquire), kMaxProcessSlots);
      continue;
    }
    if (reaped) {
      return -1;
    }
    (void)CountLive(section, true, stamp);
    reaped = true;
  }
}

}  // namespace

bool AttachProcess(const SharedObjectNames& names, AttachedObjects& attached) {
  if (objects.section != nullptr || objects.mutex != nullptr) {
    return false;
  }
  HostObjects opened;
  opened.pid = getpid();
  opened.stamp = host::StampOfProcess(static_cast<std::uint32_t>(opened.pid));
  opened.mutex =
      static_cast<SharedMutex*>(OpenShared(names.mutex, sizeof(SharedMutex), opened.mutexFd));
  if (opened.mutex != nullptr && !ReadyMutex(opened.mutex, opened.stamp)) {
    CloseShared(opened.mutex, sizeof(SharedMutex), opened.mutexFd);
    opened.mutex = nullptr;
    opened.mutexFd = -1;
  }
  opened.section = static_cast<SharedSection*>(
      OpenShared(names.section, sizeof(SharedSection), opened.sectionFd));
  if (opened.section != nullptr) {
    std::uint32_t layout = 0;
    std::atomic_ref<std::uint32_t>(opened.section->layout)
        .compare_exchange_strong(layout, host::kSectionLayout);
    std::int64_t slot = -1;
    if ((layout == 0 || layout == host::kSectionLayout) && opened.mutex != nullptr) {
      slot = ClaimSlot(opened.section, opened.sectionFd, opened.stamp);
    }
    if (slot < 0) {
      CloseShared(opened.section, sizeof(SharedSection), opened.sectionFd);
      opened.section = nullptr;
      opened.sectionFd = -1;
    }
    opened.slot = slot;
  }
  mutexEntries.store(0);
  if (opened.section == nullptr) {
    // Not counted: the mutex, if it opened, stays for the serialising calls.
    opened.slot = -1;
    objects = opened;
    uncounted = true;
    return false;
  }
  objects = opened;
  uncounted = false;
  // The count word went up with the slot; a detach makes it afresh.
  attached.mapping = objects.section;
  attached.attachCount = &objects.section->attachCount;
  attached.mutex = &objects.mutex->mutex;
  return true;
}

void DetachProcess() {
  // A child forked from the attaching process inherited the objects but was
  // never counted: it leaves the slot to its parent.
  if (objects.section != nullptr && getpid() == objects.pid && SectionUsable() &&
      Holds(objects.sectionFd,
            offsetof(SharedSection, slots) +
                (static_cast<std::size_t>(objects.slot) + 1) * sizeof(ProcessStamp))) {
    std::uint64_t own = objects.stamp;
    Slot(objects.section, static_cast<std::uint32_t>(objects.slot)).compare_exchange_strong(own, 0);
    Recount();
  }
  CloseShared(objects.section, sizeof(SharedSection), objects.sectionFd);
  // While a thread of this process still owns the mutex its memory stays
  // mapped: when that thread ends, the system marks the mutex abandoned
  // there, and the next process to enter it gets it.
  CloseShared(mutexEntries.load() > 0 ? nullptr : objects.mutex, sizeof(SharedMutex),
              objects.mutexFd);
  objects = HostObjects{};
  uncounted = false;
}

std::int32_t AttachedProcesses() {
  if (objects.section != nullptr) {
    // A serialising call asks only whether another process has the driver
    // loaded: the look stops at the second live process (freeing the slots
    // of ended ones it passes), so its cost does not grow with the number
    // of processes. The count word is made afresh at every attach and detach.
    if (!SectionUsable()) {
      return 2;
    }
    const ProcessStamp own = getpid() == objects.pid ? objects.stamp : 0;
    return CountLive(objects.section, true, own, 2);
  }
  // An uncounted process cannot see whether others run: never "alone".
  return uncounted ? 2 : 0;
}

std::int32_t CountAttachedProcesses(const char* sectionName) {
  char path[256];
  if (!ObjectPath(sectionName, path)) {
    return 0;
  }
  const int fd = shm_open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  struct stat status;
  std::int32_t count = 0;
  if (fstat(fd, &status) == 0 &&
      static_cast<std::size_t>(status.st_size) >= sizeof(SharedSection)) {
    void* view = mmap(nullptr, sizeof(SharedSection), PROT_READ, MAP_SHARED, fd, 0);
    if (view != MAP_FAILED) {
      count = CountLive(static_cast<SharedSection*>(view), false, 0);
      munmap(view, sizeof(SharedSection));
    }
  }
  close(fd);
  return count;
}

// ---- The mutex -----------------------------------------------------------------

std::int32_t EnterMutex(std::uint32_t milliseconds) {
  if (objects.mutex != nullptr && !MutexUsable()) {
    return 0;  // cut short or overwritten since attach: nobody owns it through this
  }
  if (objects.mutex == nullptr) {
    // A wait on no mutex fails. Where attach found no mutex, the caller is
    // told it does not own one, so nothing runs as if it were serialised;
    // with the driver never attached, a failed wait reports 1.
    return uncounted ? 0 : 1;
  }
  pthread_mutex_t* mutex = &objects.mutex->mutex;
  int result;
  if (milliseconds == 0xFFFFFFFFu) {
    result = pthread_mutex_lock(mutex);
  } else if (milliseconds == 0) {
    result = pthread_mutex_trylock(mutex);
  } else {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    result = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
  }
  if (result == EOWNERDEAD) {
    // Its owner ended without releasing it: the mutex is ours now.
    pthread_mutex_consistent(mutex);
    result = 0;
  }
  if (result == 0) {
    mutexEntries.fetch_add(1);
    return 1;
  }
  return result == ETIMEDOUT || result == EBUSY ? 0 : 1;
}

std::int32_t ReleaseMutex() {
  if (!MutexUsable() || pthread_mutex_unlock(&objects.mutex->mutex) != 0) {
    return 0;
  }
  mutexEntries.fetch_sub(1);
  return 1;
}

}  // namespace corva::platform
