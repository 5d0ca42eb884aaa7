// The entry function of CorvaA32.dll, which the loader calls when a process
// loads or unloads the driver and when a thread of such a process starts or
// ends.
#include <windows.h>

#include "driver_state.h"
#include "platform.h"

namespace {

// The driver's identification, carried in its read-only data.
[[gnu::used]] constexpr char kIdentification[] = "CorvaA 32-Bit Windows Driver";

void SavePriority() {
  corva::driverState.processHandle = corva::platform::CurrentProcessHandle();
  corva::driverState.threadHandle = corva::platform::CurrentThreadHandle();
  corva::driverState.savedPriorityClass = corva::platform::GetPriorityClass();
  corva::driverState.savedThreadPriority = corva::platform::GetThreadPriority();
}

BOOL AttachThisProcess() {
  corva::platform::AttachedObjects objects{};
  if (!corva::platform::AttachProcess(corva::platform::kSharedObjectNames, objects)) {
    return FALSE;
  }
  corva::driverState.mappingHandle = objects.mapping;
  corva::driverState.attachCount = objects.attachCount;
  corva::driverState.mutexHandle = objects.mutex;
  return TRUE;
}

// Also after an attach that was refused: only what that attach opened is
// closed, and the process is uncounted only if it was counted.
void DetachThisProcess() {
  corva::platform::DetachProcess();
  corva::driverState.mutexHandle = nullptr;
  corva::driverState.attachCount = nullptr;
  corva::driverState.mappingHandle = nullptr;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // At every call, thread start and end included: the priority operations
  // put back what the thread behind the latest call had.
  SavePriority();
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return AttachThisProcess();
    case DLL_PROCESS_DETACH:
      DetachThisProcess();
      return TRUE;
    default:
      return TRUE;
  }
}
