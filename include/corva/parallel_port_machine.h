// corva/parallel_port_machine.h - a real camera on Linux: the PC's parallel
// ports through the kernel's ppdev devices (/dev/parportN).
//
//   std::string error;
//   auto machine = corva::ParallelPortMachine::Open({"/dev/parport0"}, error);
//   if (!machine) { std::fprintf(stderr, "%s\n", error.c_str()); return 1; }
//   corva::UseMachine(machine.get());
//   LinkParams link = {0, machine->Base(0)};  // selector 0: the port's base
//   DuzUruCommand(CmdLink, &link, &result);
//
// Each port is named by its device path or by the base address that a link
// command names ("0x378", "888"): the machine then opens the device whose
// base the kernel reports as that address, in /sys/class/parport/parportN/
// base_addr or /proc/sys/dev/parport/parportN/base-addr. The camera and the
// telescope accessory may hang on two different ports; name both.
//
// Open makes these requests on each device, in this order, and nothing else
// until the first register access:
//   open(path, O_RDWR | O_CLOEXEC)
//   PPEXCL   the port is this process's alone: no other driver (the printer
//            driver lp, another program) may share it while it is open
//   PPCLAIM  the port's registers are ours. The kernel then puts the control
//            register into its idle state for a new user, 0x0C (data lines
//            driven, nInit high, nSelectIn asserted); the driver's link
//            command writes it to 0 before its first exchange.
// and the machine's destructor makes PPRELEASE and close(fd). A failed Open
// releases and closes whatever it had claimed before it returns; a process
// that dies has its ports released by the kernel.
//
// Register accesses, for a port at base B, each one request on the port's
// device, so that B, B + 1 and B + 2 behave as the in and out instructions
// of the Windows DLL do on the same hardware:
//   out B, v      PPWDATA v: the data register, as written
//   in B          PPRDATA: the data register as the port reads it back (the
//                 byte last written while the port drives the data lines,
//                 the lines' levels while it does not)
//   in B + 1      PPRSTATUS: the status register as the hardware presents
//                 it, bit 7 the BUSY line inverted, bits 3 to 6 nError,
//                 Select, PaperOut and nAck as they are
//   out B + 1     nothing: the status register cannot be written
//   out B + 2, v  PPWCONTROL v & 0x0F: bits 0 to 3 of the control register,
//                 nStrobe, nAutoFd and nSelectIn driven inverted by the
//                 hardware, nInit as it is. When bit 5 (the direction of the
//                 data lines) differs from what the machine last set, a
//                 PPDATADIR request follows: nonzero turns the port's data
//                 drivers off (input), 0 on. Bit 4, the interrupt enable,
//                 stays the kernel's: the camera protocol uses no interrupt.
//                 Bits 6 and 7 have no function on the hardware.
//   in B + 2      PPRCONTROL, which gives bits 0 to 3 of the control register
//                 as last written (the kernel keeps a copy; it does not read
//                 the hardware), with bit 5 the direction last set.
// The values are the registers' own on both sides: the parport layer passes
// a PC port's status and control bytes unchanged, inversions included, just
// as in and out see them, so the machine inverts nothing.
//
// Ports 0x42 and 0x43 (channel 2 of the interval timer) and 0x61 (the system
// control port) cannot be reached through ppdev. They are the host's model of
// the PC's timer on the monotonic clock, the one the driver uses without a
// machine of its own, and the millisecond counter is the monotonic clock, so
// the protocol's delays and time-outs keep their length. Any other port (a
// raw port utility can name any) reads 0xFF and ignores writes, with no
// request; the first such access, and the first request the kernel refuses,
// are reported by Diagnostics.
#ifndef CORVA_PARALLEL_PORT_MACHINE_H
#define CORVA_PARALLEL_PORT_MACHINE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corva/port_access.h"

namespace corva {

class ParallelPortMachine;

// What a ParallelPortMachine stands on; the defaults are the real system.
struct ParallelPortSetup {
  // The system calls the machine makes on the devices. Each returns what the
  // call returns when it succeeds, and -errno when it fails.
  class SystemCalls {
   public:
    virtual int Open(const char* path, int flags) = 0;
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual int Close(int fd) = 0;

   protected:
    ~SystemCalls() = default;
  };

  SystemCalls* system = nullptr;  // nullptr: the kernel's
  // The interval timer, the system control port and the millisecond
  // counter; nullptr: the host's own, on the monotonic clock.
  Machine* pc = nullptr;
  // Where the kernel lists its parallel ports with their base addresses.
  std::string sysfsPorts = "/sys/class/parport";
  std::string procPorts = "/proc/sys/dev/parport";
};

class ParallelPortMachine final : public PortMachine {
 public:
  // Opens and claims the ports named (device paths or base addresses, as
  // above). On failure returns nullptr with `error` naming the port, the
  // cause and the remedy; nothing is then left open or claimed.
  static std::unique_ptr<ParallelPortMachine> Open(const std::vector<std::string>& ports,
                                                   std::string& error,
                                                   const ParallelPortSetup& setup = {});
  ~ParallelPortMachine() override;
  ParallelPortMachine(const ParallelPortMachine&) = delete;
  ParallelPortMachine& operator=(const ParallelPortMachine&) = delete;

  // The base address at which the index-th port named to Open answers, for
  // the link command (selector 0 and this base). A port named by its base
  // answers there; a device path at the base the kernel reports for it, or,
  // where the kernel reports none, at the first of 0x378, 0x278 and 0x3BC
  // that no other port of this machine has. A device named twice is opened
  // once.
  std::uint16_t Base(std::size_t index) const override;
  // The device path of the index-th port named to Open.
  const std::string& Device(std::size_t index) const;

  // In words, the first access to a port that nothing on this machine
  // answers and the first request that the kernel refused; empty when there
  // was neither.
  std::string Diagnostics() const override;
  PortAccess Access() const override { return PortAccess::kPpdev; }

  void Out(std::uint16_t port, std::uint8_t value) override;
  std::uint8_t In(std::uint16_t port) override;
  std::uint32_t Milliseconds() override;

 private:
  struct Port {
    std::string device;
    int fd = -1;
    std::uint16_t base = 0;
    bool reverse = false;  // the data lines' direction as last set
  };

  ParallelPortMachine(ParallelPortSetup::SystemCalls& system, Machine& pc);
  Port* PortOf(std::uint16_t port);
  bool Request(Port& port, unsigned long request, void* argument);
  void Unreachable(std::uint16_t port, bool write);

  ParallelPortSetup::SystemCalls& system_;
  Machine& pc_;
  std::vector<Port> ports_;
  std::vector<std::size_t> named_;  // for each port named to Open, its entry in ports_
  // The first unreachable access: 0 for none, else bit 16 set, bit 17 for a
  // write, the port in bits 0 to 15.
  std::atomic<std::uint32_t> firstUnreachable_{0};
  // The first refused request: 0 for none, else bit 63 set, the request's
  // number in bits 0 to 7, the errno in bits 8 to 23, the entry in ports_
  // from bit 24.
  std::atomic<std::uint64_t> firstRefusal_{0};
};

}  // namespace corva

#endif  // CORVA_PARALLEL_PORT_MACHINE_H
