// The Windows services behind the driver core: the priority of the process
// and of the calling thread, the section that counts the attached processes,
// and the mutex that the serialising entry points share between processes.
#include <windows.h>

#include <atomic>

#include "platform.h"

namespace corva::platform {

namespace {

// What this process's attach opened, for its detach to give back. The
// process is counted in the section only when its attach got that far.
struct Attachment {
  HANDLE section = nullptr;
  std::int32_t* count = nullptr;
  HANDLE mutex = nullptr;
  bool counted = false;
};
Attachment attachment;

std::atomic_ref<std::int32_t> SharedCount(std::int32_t* count) {
  return std::atomic_ref<std::int32_t>(*count);
}

void CloseAttachment() {
  if (attachment.mutex != nullptr) {
    CloseHandle(attachment.mutex);
  }
  if (attachment.count != nullptr) {
    UnmapViewOfFile(attachment.count);
  }
  if (attachment.section != nullptr) {
    CloseHandle(attachment.section);
  }
  attachment = Attachment{};
}

}  // namespace

// The process priority, through the pseudo-handles: they always denote the
// process and the thread that use them.
std::uint32_t GetPriorityClass() {
  return static_cast<std::uint32_t>(::GetPriorityClass(GetCurrentProcess()));
}

std::int32_t GetThreadPriority() { return ::GetThreadPriority(GetCurrentThread()); }

void SetPriorityClass(std::uint32_t priorityClass) {
  ::SetPriorityClass(GetCurrentProcess(), priorityClass);
}

void SetThreadPriority(std::int32_t threadPriority) {
  ::SetThreadPriority(GetCurrentThread(), threadPriority);
}

std::int32_t AttachedProcesses() {
  return attachment.counted ? SharedCount(attachment.count).load() : 0;
}

// Without an attach there is no mutex: the wait fails (and a failed wait
// reports 1), and so does the release.
std::int32_t EnterMutex(std::uint32_t milliseconds) {
  return WaitForSingleObject(attachment.mutex, milliseconds) == WAIT_TIMEOUT ? 0 : 1;
}

std::int32_t ReleaseMutex() { return ::ReleaseMutex(attachment.mutex) ? 1 : 0; }

bool AttachProcess(const SharedObjectNames& names, AttachedObjects& objects) {
  if (attachment.section != nullptr) {
    return false;
  }
  attachment.section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          sizeof(std::int32_t), names.section);
  if (attachment.section == nullptr) {
    return false;
  }
  // A section that the paging file backs starts out zero, so the process
  // that creates it stores nothing into it: such a store could wipe the
  // count of a process that opened the section between its creation and
  // the store.
  attachment.count =
      static_cast<std::int32_t*>(MapViewOfFile(attachment.section, FILE_MAP_WRITE, 0, 0, 0));
  if (attachment.count == nullptr) {
    CloseAttachment();
    return false;
  }
  attachment.mutex = CreateMutexA(nullptr, FALSE, names.mutex);
  // A name that belongs to an object of another type gives ERROR_INVALID_HANDLE.
  if (GetLastError() == ERROR_INVALID_HANDLE || attachment.mutex == nullptr) {
    CloseAttachment();
    return false;
  }
  // Attach and detach of other processes change the count at the same time:
  // every change is one interlocked add.
  SharedCount(attachment.count).fetch_add(1);
  attachment.counted = true;
  objects = AttachedObjects{attachment.section, attachment.count, attachment.mutex};
  return true;
}

void DetachProcess() {
  if (attachment.counted) {
    SharedCount(attachment.count).fetch_sub(1);
  }
  CloseAttachment();
}

std::int32_t CountAttachedProcesses(const char* sectionName) {
  HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, sectionName);
  if (section == nullptr) {
    return 0;
  }
  std::int32_t count = 0;
  if (void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0); view != nullptr) {
    count = SharedCount(static_cast<std::int32_t*>(view)).load();
    UnmapViewOfFile(view);
  }
  CloseHandle(section);
  return count;
}

void* CurrentProcessHandle() { return GetCurrentProcess(); }
void* CurrentThreadHandle() { return GetCurrentThread(); }

}  // namespace corva::platform
