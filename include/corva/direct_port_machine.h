// corva/direct_port_machine.h - a real camera on Linux on x86: the parallel
// ports' registers through the processor's in and out instructions.
//
//   std::string error;
//   auto machine = corva::DirectPortMachine::Open({"0x378"}, error);
//   if (!machine) { std::fprintf(stderr, "%s\n", error.c_str()); return 1; }
//   corva::UseMachine(machine.get());
//
// Each port is named by its base address ("0x378", "888") or by its ppdev
// device path, whose base the kernel reports in /sys/class/parport/parportN/
// base_addr or /proc/sys/dev/parport/parportN/base-addr. Open asks the kernel
// for the right to each port's three registers: ioperm(base, 3, 1) for a
// base below 0x400, iopl(3) for a higher one (the ports of PCI and PCIe
// parallel cards, which ioperm cannot grant). Both need root or
// CAP_SYS_RAWIO; refused, Open fails and says so, and that the ppdev machine
// (corva/parallel_port_machine.h) works without them. The destructor gives
// the rights back.
//
// A register access is then one instruction, `out` or `in`, at B, B + 1 or
// B + 2 of a port at base B, with no system call: the camera protocol's 30
// million accesses of a full frame run at the wire's speed. Only those three
// addresses of the ports named are ever reached, even where iopl opens every
// port. The interval timer's channel 2 (0x42, 0x43), the system control port
// (0x61), the millisecond counter and every other port follow the rules of
// the ppdev machine: the host's timer model on the monotonic clock, and any
// other port reading 0xFF and ignoring writes, its first access reported by
// Diagnostics.
//
// The port's parallel-port driver, if the kernel has one loaded (parport_pc),
// is not asked: no other program may use the port while this machine does.
#ifndef CORVA_DIRECT_PORT_MACHINE_H
#define CORVA_DIRECT_PORT_MACHINE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corva/port_access.h"

namespace corva {

// What a DirectPortMachine stands on; the defaults are the real system.
struct DirectPortSetup {
  // The kernel's grants and the processor's port instructions.
  class Processor {
   public:
    // ioperm(from, count, on) and iopl(level): 0, or -errno when refused.
    virtual int Ioperm(unsigned long from, unsigned long count, int on) = 0;
    virtual int Iopl(int level) = 0;
    virtual void Out(std::uint16_t port, std::uint8_t value) = 0;
    virtual std::uint8_t In(std::uint16_t port) = 0;

   protected:
    ~Processor() = default;
  };

  Processor* processor = nullptr;  // nullptr: this processor's own
  // The interval timer, the system control port and the millisecond
  // counter; nullptr: the host's own, on the monotonic clock.
  Machine* pc = nullptr;
  // Where the kernel lists its parallel ports with their base addresses.
  std::string sysfsPorts = "/sys/class/parport";
  std::string procPorts = "/proc/sys/dev/parport";
};

class DirectPortMachine final : public PortMachine {
 public:
  static std::unique_ptr<DirectPortMachine> Open(const std::vector<std::string>& ports,
                                                 std::string& error,
                                                 const DirectPortSetup& setup = {});
  ~DirectPortMachine() override;
  DirectPortMachine(const DirectPortMachine&) = delete;
  DirectPortMachine& operator=(const DirectPortMachine&) = delete;

  PortAccess Access() const override { return PortAccess::kDirect; }
  std::uint16_t Base(std::size_t index) const override;
  std::string Diagnostics() const override;

  void Out(std::uint16_t port, std::uint8_t value) override;
  std::uint8_t In(std::uint16_t port) override;
  std::uint32_t Milliseconds() override;
  void OutSequence(std::uint16_t port, const std::uint8_t* values, std::size_t count) override;
  std::uint8_t OutIn(std::uint16_t outPort, std::uint8_t value, std::uint16_t inPort) override;
  void OutInSequence(std::uint16_t outPort, const std::uint8_t* values, std::uint16_t inPort,
                     std::uint8_t* reads, std::size_t count) override;
  void InRepeat(std::uint16_t port, std::size_t count) override;

 private:
  DirectPortMachine(DirectPortSetup::Processor& processor, Machine& pc);
  bool Reaches(std::uint16_t port) const;
  void Unreachable(std::uint16_t port, bool write);

  DirectPortSetup::Processor& processor_;
  Machine& pc_;
  std::vector<std::uint16_t> bases_;    // for each port named, its base
  std::vector<std::uint16_t> granted_;  // the bases whose registers ioperm granted
  bool raisedIopl_ = false;
  // The first unreachable access, as the ppdev machine keeps it.
  std::atomic<std::uint32_t> firstUnreachable_{0};
};

}  // namespace corva

#endif  // CORVA_DIRECT_PORT_MACHINE_H
