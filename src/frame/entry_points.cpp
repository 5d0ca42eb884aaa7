// The nine exported entry points, and the entry function's process attach
// and detach (which the shared library runs as it is loaded and unloaded).
#include "entry_points.h"

#include "corvaa32.h"
#include "dispatcher.h"
#include "driver_state.h"
#include "platform.h"
#include "scope_dispatcher.h"

namespace corva {

namespace {

// The serialising wrappers take the named mutex only while another process
// has the driver attached as well; a process alone never waits. They release
// it only if this call entered it. A wait without limit ends with the mutex
// owned; only a process that has no mutex to wait on is told otherwise, and
// its command is refused rather than run unserialised.
template <typename Command>
std::int16_t Serialised(Command command) {
  const bool entered = platform::AttachedProcesses() >= 2;
  if (entered && platform::EnterMutex(CORVA_INFINITE) == 0) {
    return WithNrOffset16(ResBusy);
  }
  const auto result = static_cast<std::uint16_t>(command());
  if (entered) {
    platform::ReleaseMutex();
  }
  return WithNrOffset16(result);
}

}  // namespace

std::int32_t WithNrOffset(std::int16_t result) {
  const std::int32_t widened = result;
  return widened != 0 ? widened + CORVA_NR_OFFSET : 0;
}

std::int16_t WithNrOffset16(std::uint16_t result) {
  return static_cast<std::int16_t>(
      result != 0 ? static_cast<std::uint16_t>(result + CORVA_NR_OFFSET) : 0);
}

void SaveCallerPriority() {
  driverState.process.processHandle = platform::CurrentProcessHandle();
  driverState.process.threadHandle = platform::CurrentThreadHandle();
  driverState.process.savedPriorityClass = platform::GetPriorityClass();
  driverState.process.savedThreadPriority = platform::GetThreadPriority();
}

bool ProcessAttach(const platform::SharedObjectNames& names) {
  SaveCallerPriority();
  platform::AttachedObjects objects{};
  if (!platform::AttachProcess(names, objects)) {
    return false;
  }
  driverState.process.mappingHandle = objects.mapping;
  driverState.process.attachCount = objects.attachCount;
  driverState.process.mutexHandle = objects.mutex;
  return true;
}

void ProcessDetach() {
  SaveCallerPriority();
  platform::DetachProcess();
  driverState.process.mappingHandle = nullptr;
  driverState.process.attachCount = nullptr;
  driverState.process.mutexHandle = nullptr;
}

}  // namespace corva

extern "C" {

int16_t CORVA_WINAPI NRDuzUruGetDllVersion(void) { return 100; }

int32_t CORVA_WINAPI NRDuzUruCommand(int32_t command, void* parameters, void* results) {
  return corva::WithNrOffset(DuzUruCommand(command, parameters, results));
}

int32_t CORVA_WINAPI NROrxDrvCommand(int32_t command, void* parameters, void* results) {
  return corva::WithNrOffset(OrxDrvCommand(command, parameters, results));
}

int16_t CORVA_WINAPI NRMutexedDuzUruCommand(int32_t command, void* parameters, void* results) {
  return corva::Serialised([&] { return DuzUruCommand(command, parameters, results); });
}

int16_t CORVA_WINAPI NRMutexedOrxDrvCommand(int32_t command, void* parameters, void* results) {
  return corva::Serialised([&] { return OrxDrvCommand(command, parameters, results); });
}

int32_t CORVA_WINAPI NRDuzUruEnterMutex(uint32_t milliseconds) {
  return corva::platform::EnterMutex(milliseconds);
}

int32_t CORVA_WINAPI NRDuzUruReleaseMutex(void) { return corva::platform::ReleaseMutex(); }

int16_t CORVA_CDECL DuzUruCommand(int32_t command, void* parameters, void* results) {
  return corva::DispatchCameraCommand(command, parameters, results);
}

int16_t CORVA_CDECL OrxDrvCommand(int32_t command, void* parameters, void* results) {
  return corva::DispatchScopeCommand(command, parameters, results);
}

}  // extern "C"
