// What the process objects cost as processes pile up: a load of the driver
// (process attach, with the detach that follows it left out of the time)
// and a serialising call (NRMutexedDuzUruCommand of a command that needs no
// camera), with 10, 100 and 1000 processes in the shared section. The other
// processes are stood in for by this program's parent, a live process,
// recorded in every other slot, so the costs of looking at live processes
// are all there without starting a thousand of them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "corvaa32.h"
#include "entry_points.h"
#include "host_shared.h"
#include "platform.h"

namespace {

using corva::platform::host::SharedSection;

// Shared objects of this run's own names, with `others` live processes
// recorded ahead of this one's.
class Objects {
 public:
  explicit Objects(std::int64_t others)
      : section_("corva-bench-" + std::to_string(getpid()) + "-section"),
        mutex_("corva-bench-" + std::to_string(getpid()) + "-mutex") {
    names = {section_.c_str(), mutex_.c_str()};
    const int fd = shm_open(("/" + section_).c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(SharedSection)) != 0) return;
    view_ = mmap(nullptr, sizeof(SharedSection), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (view_ == MAP_FAILED) return;
    auto* section = static_cast<SharedSection*>(view_);
    section->layout = corva::platform::host::kSectionLayout;
    std::fill_n(section->slots, others,
                corva::platform::host::StampOfProcess(static_cast<std::uint32_t>(getppid())));
    section->slotsInUse = static_cast<std::uint32_t>(others);
    section->attachCount = static_cast<std::int32_t>(others);
  }
  ~Objects() {
    corva::ProcessDetach();
    if (view_ != MAP_FAILED) munmap(view_, sizeof(SharedSection));
    shm_unlink(("/" + section_).c_str());
    shm_unlink(("/" + mutex_).c_str());
  }
  Objects(const Objects&) = delete;
  Objects& operator=(const Objects&) = delete;

  bool ok() const { return view_ != MAP_FAILED; }
  corva::platform::SharedObjectNames names{};

 private:
  std::string section_;
  std::string mutex_;
  void* view_ = MAP_FAILED;
};

void Load(benchmark::State& state) {
  Objects objects(state.range(0) - 1);
  if (!objects.ok()) {
    state.SkipWithError("cannot make the shared objects");
    return;
  }
  for (auto _ : state) {
    if (!corva::ProcessAttach(objects.names)) {
      state.SkipWithError("attach failed");
      return;
    }
    state.PauseTiming();
    corva::ProcessDetach();
    state.ResumeTiming();
  }
}
BENCHMARK(Load)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void SerialisedCall(benchmark::State& state) {
  Objects objects(state.range(0) - 1);
  if (!objects.ok() || !corva::ProcessAttach(objects.names)) {
    state.SkipWithError("cannot attach");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(NRMutexedDuzUruCommand(CmdAccept17, nullptr, nullptr));
  }
}
BENCHMARK(SerialisedCall)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
