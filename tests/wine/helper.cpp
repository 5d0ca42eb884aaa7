// The helper process of the multi-process tests: loads the DLL it is given
// and does one thing with it, synchronised with the test through named
// events.
//   helper DLL stay READY RELEASE   loaded until RELEASE is set
//   helper DLL hold READY RELEASE   owns the mutex until RELEASE is set
//   helper DLL try-enter            exits 100 + NRDuzUruEnterMutex(0)
//   helper DLL mutexed READY        exits with a serialised command's result
//   helper DLL churn COUNT          loads and unloads the DLL COUNT times
//   helper DLL port-write PORT      a raw port write; exits with the exception
//                                   code if the write raises one
// Exit 2: the DLL did not load; 3: bad arguments; 4: an event or mutex step failed.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "corvaa32.h"
#include "wine_test.h"

namespace {

using corva::wine::Driver;

constexpr DWORD kPatience = 60000;

bool SetNamed(const char* name) {
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
  const bool set = event != nullptr && SetEvent(event);
  if (event != nullptr) {
    CloseHandle(event);
  }
  return set;
}

bool WaitNamed(const char* name) {
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
  const bool signalled = event != nullptr && WaitForSingleObject(event, kPatience) == WAIT_OBJECT_0;
  if (event != nullptr) {
    CloseHandle(event);
  }
  return signalled;
}

LONG WINAPI ExitWithException(EXCEPTION_POINTERS* exception) {
  ExitProcess(exception->ExceptionRecord->ExceptionCode);
}

int Churn(const char* dll, int count) {
  for (int i = 0; i < count; ++i) {
    HMODULE module = LoadLibraryA(dll);
    if (module == nullptr) {
      return 2;
    }
    FreeLibrary(module);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return 3;
  }
  const char* dll = argv[1];
  const char* action = argv[2];
  if (std::strcmp(action, "churn") == 0 && argc == 4) {
    return Churn(dll, std::atoi(argv[3]));
  }
  Driver driver(dll);
  if (driver.module() == nullptr) {
    return 2;
  }
  if (std::strcmp(action, "stay") == 0 && argc == 5) {
    return SetNamed(argv[3]) && WaitNamed(argv[4]) ? 0 : 4;
  }
  if (std::strcmp(action, "hold") == 0 && argc == 5) {
    if (driver.enterMutex(INFINITE) != 1 || !SetNamed(argv[3]) || !WaitNamed(argv[4])) {
      return 4;
    }
    return driver.releaseMutex() != 0 ? 0 : 4;
  }
  if (std::strcmp(action, "try-enter") == 0) {
    const std::int32_t entered = driver.enterMutex(0);
    if (entered == 1) {
      driver.releaseMutex();
    }
    return 100 + entered;
  }
  if (std::strcmp(action, "mutexed") == 0 && argc == 4) {
    if (!SetNamed(argv[3])) {
      return 4;
    }
    return static_cast<std::uint16_t>(driver.mutexedCommand(CmdAccept17, nullptr, nullptr));
  }
  if (std::strcmp(action, "port-write") == 0 && argc == 4) {
    AddVectoredExceptionHandler(1, ExitWithException);
    PortWriteByteParams write{static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 0)), 0x55};
    driver.command(CmdPortWriteByte, &write, nullptr);
    return 0;
  }
  return 3;
}
