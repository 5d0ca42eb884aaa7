// Linux's parallel-port devices (/dev/parportN, the ppdev interface) as the
// kernel presents them, with a port of the simulated PC behind each device's
// registers: what stands behind a corva::ParallelPortMachine where the PC has
// no parallel port.
//
//   corva::sim::Bench bench;
//   bench.AddCamera(0x378, corva::sim::kKindCorvaB);
//   corva::sim::PpdevDevices devices(bench);
//   devices.Add("/dev/parport0", 0x378);
//   corva::ParallelPortSetup setup;
//   setup.system = &devices;
//   setup.pc = &bench;  // the timer and the millisecond counter on virtual time
//   auto machine = corva::ParallelPortMachine::Open({"/dev/parport0"}, error, setup);
//
// Each request does to the port what the kernel's PC-style port driver does:
// PPCLAIM restores a fresh user's control byte 0x0C, PPWDATA, PPRDATA and
// PPRSTATUS reach the data and status registers, PPWCONTROL sets control bits
// 0 to 3, PPRCONTROL returns them from the kernel's copy, PPDATADIR sets bit
// 5. Requests that ppdev refuses are refused with its errno, and every
// request that breaks its rules (a register request before the claim, PPEXCL
// after it, a device closed while still claimed, a request the machine has
// no business making) is also written down in Faults().
//
// Not thread-safe, like the bench.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corva/machine.h"
#include "corva/parallel_port_machine.h"

namespace corva::sim {

class PpdevDevices final : public ParallelPortSetup::SystemCalls {
 public:
  // One request as the devices saw it.
  struct Request {
    std::string device;
    unsigned long request;  // PPCLAIM, PPWDATA, ..., or kOpen and kClose
    int value;              // the byte or direction written, or the byte read; else 0
    int result;             // 0, or -errno
    bool operator==(const Request&) const = default;
  };
  static constexpr unsigned long kOpen = 1;
  static constexpr unsigned long kClose = 2;

  // `pc` holds the ports behind the devices' registers (the bench).
  explicit PpdevDevices(Machine& pc);

  // A device node at `path` for the port at `base` of the PC.
  void Add(const std::string& path, std::uint16_t base);
  // Opening `path` fails with `error` (an errno, 0 for none). A path never
  // added fails with ENOENT.
  void FailOpen(const std::string& path, int error);
  // The port of `path` is held by another driver: PPCLAIM after PPEXCL fails
  // with ENXIO, as the kernel refuses an exclusive user of a shared port.
  void HoldElsewhere(const std::string& path, bool held = true);
  // `request` on `path` fails with `error` from now on (0: succeeds again).
  void FailRequest(const std::string& path, unsigned long request, int error);

  // ---- ParallelPortSetup::SystemCalls ---------------------------------------
  int Open(const char* path, int flags) override;
  int Ioctl(int fd, unsigned long request, void* argument) override;
  int Close(int fd) override;

  // ---- What happened ---------------------------------------------------------
  // Off by default; while off only the counts are kept.
  void Record(bool on) { recording_ = on; }
  const std::vector<Request>& Requests() const { return requests_; }
  void ClearRequests() { requests_.clear(); }
  std::uint64_t RequestCount() const { return requestCount_; }
  const std::vector<std::string>& Faults() const { return faults_; }
  int OpenCount() const;     // descriptors open now
  int ClaimedCount() const;  // ports claimed now

  // The name of a request ("PPWDATA"), for messages.
  static std::string NameOf(unsigned long request);

 private:
  struct Node {
    std::string path;
    std::uint16_t base = 0;
    int openError = 0;
    bool heldElsewhere = false;
    std::vector<std::pair<unsigned long, int>> failures;
    std::uint8_t control = 0x0C;  // the kernel's copy of the control register
  };
  struct Descriptor {
    int fd = -1;
    std::size_t node = 0;
    bool exclusive = false;
    bool registered = false;  // the kernel registers the device at its first claim
    bool claimed = false;
  };

  Node* NodeAt(const std::string& path);
  Descriptor* DescriptorOf(int fd);
  int Note(const std::string& device, unsigned long request, int value, int result);
  void Fault(const std::string& text) { faults_.push_back(text); }
  int Register(Descriptor& descriptor, Node& node, unsigned long request, void* argument);

  Machine& pc_;
  std::vector<Node> nodes_;
  std::vector<Descriptor> descriptors_;
  int nextFd_ = 3;
  bool recording_ = false;
  std::vector<Request> requests_;
  std::uint64_t requestCount_ = 0;
  std::vector<std::string> faults_;
};

}  // namespace corva::sim
