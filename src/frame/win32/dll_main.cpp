// The entry function of CorvaA32.dll, which the loader calls when a process
// loads or unloads the driver and when a thread of such a process starts or
// ends.
#include <windows.h>

#include "entry_points.h"

namespace {

// The driver's identification, carried in its read-only data.
[[gnu::used]] constexpr char kIdentification[] = "CorvaA 32-Bit Windows Driver";

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // Every call saves the priority of the thread behind it first (thread
  // start and end too): the priority operations put back what it had.
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // A refused attach opened nothing and counted nothing, so the detach
      // that the loader sends after it changes nothing either.
      return corva::ProcessAttach() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      corva::ProcessDetach();
      return TRUE;
    default:
      corva::SaveCallerPriority();
      return TRUE;
  }
}
