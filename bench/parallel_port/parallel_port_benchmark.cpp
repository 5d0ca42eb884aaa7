// One request of the parallel-port machine, and what a full frame then costs.
//
// - RequestThroughMachine: a status read and a data write through the
//   machine and the substitute ppdev devices, with a port behind them that
//   answers at once: the machine's mapping, the seam's virtual call and the
//   substitute's bookkeeping.
// - SubstituteAlone: the same requests made on the substitute directly,
//   which leaves the substitute's share.
// - KernelEntry: an ioctl the kernel refuses at once (PPRSTATUS on
//   /dev/null): entering and leaving the kernel and finding the descriptor,
//   the least a real ppdev request costs before the port driver's own work
//   and the access on the wire.
// - FullFrameThroughMachine: the KindCorvaB imaging CCD's full frame (1530 x
//   1020, readout mode 0) through the driver, the machine and the
//   substitute, against a camera that is never busy; its requests are held
//   to the camera protocol's count of port accesses first.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "corva/machine.h"
#include "corva/parallel_port_machine.h"
#include "corva/sim/bench.h"
#include "corva/sim/ppdev_devices.h"
#include "corvaa32.h"
#include "readout_traffic.h"

namespace corva::bench {
namespace {

constexpr std::uint16_t kPort = 0x378;
constexpr double kPixels = kFramePixels;

bool anyFailure = false;

void Fail(benchmark::State& state, const std::string& message) {
  std::fprintf(stderr, "\nFAILED: %s\n", message.c_str());
  anyFailure = true;
  state.SkipWithError(message.c_str());
}

// Hands every access on to a machine that can be changed.
class Forward final : public Machine {
 public:
  explicit Forward(Machine& to) : target(&to) {}
  void Out(std::uint16_t port, std::uint8_t value) override { target->Out(port, value); }
  std::uint8_t In(std::uint16_t port) override { return target->In(port); }
  std::uint32_t Milliseconds() override { return target->Milliseconds(); }
  Machine* target;
};

// The machine on /dev/parport0 at 0x378, with the substitute devices before
// `pc`.
struct Ports {
  explicit Ports(Machine& pc) : forward(pc), devices(forward) {
    devices.Add("/dev/parport0", kPort);
    ParallelPortSetup setup;
    setup.system = &devices;
    setup.pc = &forward;
    setup.sysfsPorts = setup.procPorts = "/nonexistent";
    machine = ParallelPortMachine::Open({"/dev/parport0"}, error, setup);
  }
  Forward forward;
  sim::PpdevDevices devices;
  std::string error;
  std::unique_ptr<ParallelPortMachine> machine;
};

void RequestThroughMachine(benchmark::State& state) {
  IdleMachine idle;
  Ports ports(idle);
  if (!ports.machine) {
    Fail(state, ports.error);
    return;
  }
  const bool write = state.range(0) != 0;
  std::uint8_t value = 0;
  for (auto _ : state) {
    if (write) {
      ports.machine->Out(kPort, value++);
    } else {
      benchmark::DoNotOptimize(ports.machine->In(kPort + 1));
    }
  }
  if (ports.devices.RequestCount() != 3 + static_cast<std::uint64_t>(state.iterations())) {
    Fail(state, "an access did not cost exactly one request");
  }
}

void SubstituteAlone(benchmark::State& state) {
  IdleMachine idle;
  sim::PpdevDevices devices(idle);
  devices.Add("/dev/parport0", kPort);
  const int fd = devices.Open("/dev/parport0", O_RDWR | O_CLOEXEC);
  devices.Ioctl(fd, PPEXCL, nullptr);
  devices.Ioctl(fd, PPCLAIM, nullptr);
  const unsigned long request = state.range(0) != 0 ? PPWDATA : PPRSTATUS;
  unsigned char value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(devices.Ioctl(fd, request, &value));
  }
  devices.Ioctl(fd, PPRELEASE, nullptr);
  devices.Close(fd);
}

void KernelEntry(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    Fail(state, "cannot open /dev/null");
    return;
  }
  unsigned char value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::ioctl(fd, PPRSTATUS, &value));
  }
  ::close(fd);
}

void FullFrameThroughMachine(benchmark::State& state) {
  // The link needs a camera that answers: the bench's, through the machine.
  // The readout then meets a camera that is never busy and samples 0.
  sim::Bench bench;
  bench.AddCamera(kPort, sim::kKindCorvaB);
  Ports ports(bench);
  if (!ports.machine) {
    Fail(state, ports.error);
    return;
  }
  Machine* previous = UseMachine(ports.machine.get());
  LinkParams link{0, ports.machine->Base(0)};
  LinkResult linked{};
  const bool up = DuzUruCommand(CmdLink, &link, &linked) == ResOk;
  IdleMachine idle;
  ports.forward.target = &idle;
  std::vector<std::uint16_t> pixels;
  std::uint64_t requests = ports.devices.RequestCount();
  if (!up) {
    Fail(state, "the camera did not link through the machine");
  } else if (!ReadFrame(pixels) || ports.devices.RequestCount() - requests != kFrameAccesses) {
    Fail(state, "the frame's requests differ from the protocol's count of port accesses");
  } else {
    requests = ports.devices.RequestCount();
    for (auto _ : state) {
      if (!ReadFrame(pixels)) {
        Fail(state, "the readout failed");
        break;
      }
    }
    const double frames = static_cast<double>(state.iterations());
    const double made = static_cast<double>(ports.devices.RequestCount() - requests);
    state.counters["requests_per_frame"] = made / frames;
    state.counters["requests_per_px"] = made / (frames * kPixels);
  }
  UseMachine(previous);
}

BENCHMARK(RequestThroughMachine)->ArgName("write")->Arg(0)->Arg(1);
BENCHMARK(SubstituteAlone)->ArgName("write")->Arg(0)->Arg(1);
BENCHMARK(KernelEntry);
BENCHMARK(FullFrameThroughMachine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace corva::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("protocol's count for a full frame: %" PRIu64 " port accesses\n",
              corva::bench::kFrameAccesses);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return corva::bench::anyFailure ? 1 : 0;
}
