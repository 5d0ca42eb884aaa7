// Drives the installed driver through a machine of this program's own (the
// driver's port traffic lands here), then through the installed bench.
#include <corva/machine.h>
#include <corva/parallel_port_machine.h>
#include <corva/sim/bench_camera.h>
#include <corvaa32.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int failures = 0;

// Counts a failure and goes on, so one run reports every check it reaches; main turns the count
// into the exit status.
void Check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  failures += ok ? 0 : 1;
}

// Records the bytes written to one port; nothing answers.
class WatchingMachine final : public corva::Machine {
 public:
  explicit WatchingMachine(std::uint16_t port) : port_(port) {}
  void Out(std::uint16_t port, std::uint8_t value) override {
    if (port == port_) {
      written.push_back(value);
    }
  }
  std::uint8_t In(std::uint16_t) override { return 0xFF; }
  // Each reading moves the clock on by 5 without real time passing, so a wait that polls it comes
  // to an end.
  std::uint32_t Milliseconds() override { return milliseconds_ += 5; }

  std::vector<std::uint8_t> written;

 private:
  std::uint16_t port_;
  std::uint32_t milliseconds_ = 0;
};

}  // namespace

int main() {
  Check(NRDuzUruGetDllVersion() == 100, "NRDuzUruGetDllVersion is 100");

  WatchingMachine mine(0x2BC);
  corva::UseMachine(&mine);
  PortWriteByteParams write{0x2BC, 0x5A};
  Check(DuzUruCommand(CmdPortWriteByte, &write, nullptr) == ResOk, "CmdPortWriteByte");
  Check(mine.written == std::vector<std::uint8_t>{0x5A, 0xDA, 0x5A},
        "its strobed byte reached this program's machine");
  Check(NRMutexedDuzUruCommand(CmdStartExposure, nullptr, nullptr) == 1000 + ResNoCamera,
        "a camera command before the link is refused, with the offset of 1000");

  {
    // The bench in use in place of this program's machine, with its
    // Corva-B at 0x378, and the driver's own commands to it.
    corva::sim::BenchCamera sim(corva::sim::BenchCameraOptions::Of(corva::sim::kKindCorvaB));
    LinkParams link{2, 0};
    LinkResult linked{0};
    Check(DuzUruCommand(CmdLink, &link, &linked) == ResOk && linked.cameraKind == KindCorvaB,
          "the bench's Corva-B links at 0x378");
    CcdInfoParams request{0};
    CcdInfo info;
    std::memset(&info, 0xAA, sizeof info);
    Check(NRDuzUruCommand(CmdCcdInfo, &request, &info) == 0 && info.modeCount == 9 &&
              std::strcmp(info.name, "Nerith Corva-B Dual CCD Camera") == 0 &&
              info.modes[0].width == 1530,
          "CmdCcdInfo describes its imaging CCD");
  }
  Check(corva::UseMachine(nullptr) == &mine,
        "the bench camera gives this program's machine back, and UseMachine hands it over");

  std::string error;
  Check(corva::ParallelPortMachine::Open({"/dev/corva-no-such-parport"}, error) == nullptr &&
            error.find("no such device") != std::string::npos,
        "a parallel port that does not exist is refused, with the remedy");

  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
