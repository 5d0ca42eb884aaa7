// A process that loads the shared driver and runs one entry point per line
// of its standard input, answering each with one line: the process tests
// drive several of these at once. The driver is loaded with dlopen, so that
// it can also be unloaded.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "corvaa32.h"

namespace {

template <typename Function>
Function Resolve(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    std::printf("error no %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<Function>(symbol);
}

void Answer(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s path-of-libcorvaa32.so\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    Answer(std::string("error ") + dlerror());
    return 2;
  }
  auto enter = Resolve<decltype(&NRDuzUruEnterMutex)>(library, "NRDuzUruEnterMutex");
  auto release = Resolve<decltype(&NRDuzUruReleaseMutex)>(library, "NRDuzUruReleaseMutex");
  auto mutexed = Resolve<decltype(&NRMutexedDuzUruCommand)>(library, "NRMutexedDuzUruCommand");
  auto mutexedOrx = Resolve<decltype(&NRMutexedOrxDrvCommand)>(library, "NRMutexedOrxDrvCommand");
  Answer("ready " + std::to_string(getpid()));

  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    const std::string command = line;
    if (command.rfind("enter ", 0) == 0) {
      Answer(std::to_string(enter(static_cast<std::uint32_t>(std::stoul(command.substr(6))))));
    } else if (command == "release") {
      Answer(std::to_string(release()));
    } else if (command == "mutexed") {
      Answer(std::to_string(mutexed(CmdAccept17, nullptr, nullptr)));
    } else if (command == "mutexed-orx") {
      Answer(std::to_string(mutexedOrx(ScopeCmdAccept80, nullptr, nullptr)));
    } else if (command == "hold-in-thread") {
      // Another thread of this process enters the mutex and keeps it.
      std::thread holder([enter] {
        Answer(std::to_string(enter(CORVA_INFINITE)));
        for (;;) {
          pause();
        }
      });
      holder.detach();
    } else if (command == "fork-exit") {
      // The child inherits the loaded driver without having attached, and
      // its exit runs the driver's unload like any other.
      const pid_t child = fork();
      if (child == 0) {
        std::exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      Answer(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "forked" : "fork failed");
    } else if (command == "unload") {
      Answer(dlclose(library) == 0 ? "unloaded" : "unload failed");
    } else if (command == "exit") {
      std::exit(0);
    } else {
      Answer("error unknown command " + command);
    }
  }
  return 0;
}
