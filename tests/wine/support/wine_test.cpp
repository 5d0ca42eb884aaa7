/*
 * Keeps the parsed command line in one options object, which the helper processes read, so
 * ParseOptions must run before one is started. The wrappers tie a DLL, an event, a process or a
 * thread to an object's life, and the destructors of the last two wait for them to end. Two
 * functions watch from outside what a DLL does: one reads its shared count, the other measures the
 * stack a call leaves.
 */
#include "wine_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace corva::wine {

namespace {

Options options;

template <typename Function>
Function Lookup(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::string Quoted(const std::string& argument) { return "\"" + argument + "\""; }

}  // namespace

const Options& TestOptions() { return options; }

// Unknown arguments move down to follow argv[0] and argc shrinks to match: "prog --dll=a.dll --x"
// leaves "prog --x", argc 2 and false. An option given twice keeps its last value.
bool ParseOptions(int& argc, char** argv) {
  int kept = 1;
  bool known = true;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto value = [&](const char* prefix, std::string& into) {
      const std::size_t length = std::strlen(prefix);
      // An argument shorter than the prefix compares unequal, so substr below never starts past
      // its end.
      if (argument.compare(0, length, prefix) != 0) {
        return false;
      }
      into = argument.substr(length);
      return true;
    };
    if (!value("--dll=", options.dll) && !value("--helper=", options.helper) &&
        !value("--probe=", options.probe)) {
      known = false;
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return known;
}

std::int32_t SharedCount() {
  // Opened, never created, so that asking does not bring the section into being.
  HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, kSectionName);
  if (section == nullptr) {
    return -1;
  }
  // Stays -1 too when the section opens but cannot be mapped.
  std::int32_t count = -1;
  if (void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0); view != nullptr) {
    count = std::atomic_ref<std::int32_t>(*static_cast<std::int32_t*>(view)).load();
    UnmapViewOfFile(view);
  }
  // An open handle would keep the section alive after its last user has gone, and later counts
  // would mislead.
  CloseHandle(section);
  return count;
}

// A failed load throws nothing; module() is then null, which a test must check before it calls an
// entry point.
Driver::Driver(const std::string& path) : module_(LoadLibraryA(path.c_str())) {
  version = Lookup<VersionFn>(module_, "NRDuzUruGetDllVersion");
  nrCommand = Lookup<NRCommandFn>(module_, "NRDuzUruCommand");
  nrScopeCommand = Lookup<NRCommandFn>(module_, "NROrxDrvCommand");
  mutexedCommand = Lookup<MutexedCommandFn>(module_, "NRMutexedDuzUruCommand");
  mutexedScopeCommand = Lookup<MutexedCommandFn>(module_, "NRMutexedOrxDrvCommand");
  enterMutex = Lookup<EnterMutexFn>(module_, "NRDuzUruEnterMutex");
  releaseMutex = Lookup<ReleaseMutexFn>(module_, "NRDuzUruReleaseMutex");
  command = Lookup<CommandFn>(module_, "DuzUruCommand");
  scopeCommand = Lookup<CommandFn>(module_, "OrxDrvCommand");
}

Driver::~Driver() {
  if (module_ != nullptr) {
    FreeLibrary(module_);
  }
}

FARPROC Driver::ByName(const char* name) const { return GetProcAddress(module_, name); }

FARPROC Driver::ByOrdinal(int ordinal) const {
  // The ordinal travels in the low word of the name pointer, which is how GetProcAddress tells a
  // number from a name.
  return GetProcAddress(module_, MAKEINTRESOURCEA(ordinal));
}

MeasuredCall CallMeasuringStack(FARPROC function, std::uint32_t first, std::uint32_t second,
                                std::uint32_t third) {
  // The assembly reads this by offset: arguments at 0, 4 and 8, the function at 12. The order of
  // the fields must stay.
  struct Frame {
    std::uint32_t arguments[3];
    FARPROC function;
  } frame{{first, second, third}, function};
  // A callee that removes all three arguments gives after == before, so 12 - 0 = 12; one that
  // removes a single argument leaves 8 bytes, so 12 - 8 = 4. Putting %esp back from %esi makes
  // either convention harmless to the caller.
  std::uint32_t eax;
  std::uint32_t before;
  std::uint32_t after;
  // %esi and %edi keep the stack pointer from before the pushes and after the
  // return across the call (the callee preserves both); %ebx the frame.
  __asm__ __volatile__(
      "movl %%esp, %%esi\n\t"
      "pushl 8(%%ebx)\n\t"
      "pushl 4(%%ebx)\n\t"
      "pushl (%%ebx)\n\t"
      "call *12(%%ebx)\n\t"
      "movl %%esp, %%edi\n\t"
      "movl %%esi, %%esp\n\t"
      : "=&a"(eax), "=&S"(before), "=&D"(after)
      : "b"(&frame)
      : "ecx", "edx", "memory", "cc");
  // Twelve bytes were pushed; what is still on the stack the callee left.
  return {eax, 12 - (before - after)};
}

NamedEvent::NamedEvent() {
  static std::atomic<int> serial{0};
  // The process id separates test processes, the serial number the events within one.
  name_ = "corva-wine-test-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(serial.fetch_add(1));
  // Manual reset, initially unset: once set it stays so, and every later wait succeeds at once.
  handle_ = CreateEventA(nullptr, TRUE, FALSE, name_.c_str());
}

NamedEvent::~NamedEvent() { CloseHandle(handle_); }

void NamedEvent::Set() { SetEvent(handle_); }

bool NamedEvent::WaitFor(DWORD milliseconds) {
  return WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0;
}

Helper::Helper(const std::vector<std::string>& arguments) {
  std::string commandLine = Quoted(options.helper) + " " + Quoted(options.dll);
  for (const std::string& argument : arguments) {
    commandLine += " " + Quoted(argument);
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION information{};
  if (CreateProcessA(options.helper.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                     nullptr, nullptr, &startup, &information)) {
    // The process handle alone is kept, for waiting and the exit code. If the start fails,
    // process_ stays null.
    CloseHandle(information.hThread);
    process_ = information.hProcess;
  }
}

Helper::~Helper() {
  if (process_ == nullptr) {
    return;
  }
  if (!Finished(30000)) {
    TerminateProcess(process_, 255);
    // Termination is only requested by the call above; the wait makes sure the process has gone.
    WaitForSingleObject(process_, INFINITE);
  }
  CloseHandle(process_);
}

bool Helper::Finished(DWORD milliseconds) {
  return process_ != nullptr && WaitForSingleObject(process_, milliseconds) == WAIT_OBJECT_0;
}

// Meaningful after Finished has returned true; a running process reports STILL_ACTIVE (259).
DWORD Helper::ExitCode() const {
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

// The new thread may run before the constructor returns, so body_ must be declared, and thus
// initialised, before handle_.
Thread::Thread(std::function<void()> body)
    : body_(std::move(body)), handle_(CreateThread(nullptr, 0, Run, this, 0, nullptr)) {}

Thread::~Thread() {
  // No time limit here: a body that never ends blocks the destructor.
  WaitForSingleObject(handle_, INFINITE);
  CloseHandle(handle_);
}

bool Thread::Ended(DWORD milliseconds) {
  return WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0;
}

DWORD WINAPI Thread::Run(void* self) {
  static_cast<Thread*>(self)->body_();
  return 0;
}

DriverInfo QueryDriverInfo(CommandFn command) {
  DriverInfoParams request{0};
  DriverInfo info{};
  // The result code is dropped; a caller judges by the contents of info, which starts zeroed.
  command(CmdDriverInfo, &request, &info);
  return info;
}

void ExpectEveryLoadAttachesAndEveryFreeDetaches(const std::string& path,
                                                 const std::function<void(Driver&)>& use) {
  // The second round shows that the first free left nothing that hinders a new load.
  for (int round = 0; round < 2; ++round) {
    // Accepts -1, no section, as well as 0, a section with nobody counted.
    EXPECT_LE(SharedCount(), 0) << "round " << round << ", before the load";
    {
      // The inner scope frees the DLL before the checks that follow it.
      Driver driver(path);
      ASSERT_NE(driver.module(), nullptr) << path;
      EXPECT_EQ(SharedCount(), 1) << "round " << round << ", loaded";
      use(driver);
    }
    EXPECT_EQ(GetModuleHandleA(path.c_str()), nullptr) << "round " << round << ", freed";
    EXPECT_LE(SharedCount(), 0) << "round " << round << ", freed";
  }
}

}  // namespace corva::wine
