// What the Windows test programs share: the DLL under test loaded by path,
// its entry points by ordinal and by name, calls that measure what the callee
// removed from the stack, the shared count read from outside, and helper
// processes that load the same DLL.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "corvaa32.h"

namespace corva::wine {

// From the command line: --dll=PATH (the DLL under test), --helper=PATH (the
// helper program), --probe=PATH (the DLL that shows its driver state).
struct Options {
  std::string dll;
  std::string helper;
  std::string probe;
};
const Options& TestOptions();
// Parses and removes the options above; false when one is unknown.
bool ParseOptions(int& argc, char** argv);

constexpr const char* kSectionName = "corvaantdllmemfilemap1";
constexpr const char* kMutexName = "corvaa32dllmutexable";

// The count in the shared section, read without counting anybody; -1 when
// the section does not exist.
std::int32_t SharedCount();

using NRCommandFn = std::int32_t(__stdcall*)(std::int32_t, void*, void*);
using MutexedCommandFn = std::int16_t(__stdcall*)(std::int32_t, void*, void*);
using CommandFn = std::int16_t(__cdecl*)(std::int32_t, void*, void*);
using VersionFn = std::int16_t(__stdcall*)();
using EnterMutexFn = std::int32_t(__stdcall*)(std::uint32_t);
using ReleaseMutexFn = std::int32_t(__stdcall*)();

// The DLL, loaded for the life of the object, with its entry points looked
// up by name.
class Driver {
 public:
  explicit Driver(const std::string& path);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  HMODULE module() const { return module_; }
  FARPROC ByName(const char* name) const;
  FARPROC ByOrdinal(int ordinal) const;

  VersionFn version;
  NRCommandFn nrCommand;
  NRCommandFn nrScopeCommand;
  MutexedCommandFn mutexedCommand;
  MutexedCommandFn mutexedScopeCommand;
  EnterMutexFn enterMutex;
  ReleaseMutexFn releaseMutex;
  CommandFn command;
  CommandFn scopeCommand;

 private:
  HMODULE module_;
};

// A call of an entry point with three 32-bit arguments pushed, and how many
// bytes of them the callee removed from the stack: 12 for a Windows API
// function of three arguments, 4 for one of one argument, 0 for a C function
// or one without arguments.
struct MeasuredCall {
  std::uint32_t eax;
  std::uint32_t removedBytes;
};
MeasuredCall CallMeasuringStack(FARPROC function, std::uint32_t first, std::uint32_t second,
                                std::uint32_t third);

// A manual-reset event of a name unique to this test process.
class NamedEvent {
 public:
  NamedEvent();
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  const std::string& name() const { return name_; }
  void Set();
  bool WaitFor(DWORD milliseconds);

 private:
  std::string name_;
  HANDLE handle_;
};

// A helper process: the helper program with the DLL under test and its
// action. The destructor waits for the process, killing it if it hangs.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& arguments);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  bool Started() const { return process_ != nullptr; }
  // True when the process ended within the time; its exit code then.
  bool Finished(DWORD milliseconds);
  DWORD ExitCode() const;

 private:
  HANDLE process_ = nullptr;
};

// A thread of Windows' own, so that a test can wait for it with a time-out.
class Thread {
 public:
  explicit Thread(std::function<void()> body);
  ~Thread();  // waits for the body to end
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // True when the body ended within the time.
  bool Ended(DWORD milliseconds);

 private:
  static DWORD WINAPI Run(void* self);
  std::function<void()> body_;
  HANDLE handle_;
};

// Driver information through the C entry point, as a quick proof of a call.
DriverInfo QueryDriverInfo(CommandFn command);

// Loads the DLL at `path` twice over, each time letting `use` call it and
// then freeing it: the process must join the shared count at every load and
// leave it at every free, with the module gone from the process. Nobody
// else in the prefix may have the driver loaded.
void ExpectEveryLoadAttachesAndEveryFreeDetaches(const std::string& path,
                                                 const std::function<void(Driver&)>& use);

}  // namespace corva::wine
