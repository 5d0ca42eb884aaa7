// The nine exported entry points.
#include "corvaa32.h"
#include "dispatcher.h"
#include "platform.h"
#include "scope_dispatcher.h"

namespace {

std::int32_t WithOffset(std::int16_t result) {
  const std::int32_t widened = result;
  return widened != 0 ? widened + CORVA_NR_OFFSET : 0;
}

// The serialising wrappers take the named mutex only while another process
// has the driver attached as well; a process alone never waits.
template <typename Command>
std::int16_t Serialised(Command command) {
  const bool entered = corva::platform::AttachedProcesses() >= 2;
  if (entered) {
    corva::platform::EnterMutex(CORVA_INFINITE);
  }
  const std::uint16_t result = static_cast<std::uint16_t>(command());
  if (entered) {
    corva::platform::ReleaseMutex();
  }
  return static_cast<std::int16_t>(result != 0 ? result + CORVA_NR_OFFSET : 0);
}

}  // namespace

extern "C" {

int16_t CORVA_WINAPI NRDuzUruGetDllVersion(void) { return 100; }

int32_t CORVA_WINAPI NRDuzUruCommand(int32_t command, void* parameters, void* results) {
  return WithOffset(DuzUruCommand(command, parameters, results));
}

int32_t CORVA_WINAPI NROrxDrvCommand(int32_t command, void* parameters, void* results) {
  return WithOffset(OrxDrvCommand(command, parameters, results));
}

int16_t CORVA_WINAPI NRMutexedDuzUruCommand(int32_t command, void* parameters, void* results) {
  return Serialised([&] { return DuzUruCommand(command, parameters, results); });
}

int16_t CORVA_WINAPI NRMutexedOrxDrvCommand(int32_t command, void* parameters, void* results) {
  return Serialised([&] { return OrxDrvCommand(command, parameters, results); });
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
