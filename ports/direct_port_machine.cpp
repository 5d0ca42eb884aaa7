// The direct-access machine (corva/direct_port_machine.h): the parallel
// ports' registers through in and out, the timer through the host's model.
#include "corva/direct_port_machine.h"

#include <errno.h>

#include <filesystem>
#include <system_error>

#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>
#endif

#include "corva/interval_timer.h"
#include "port_rules.h"

namespace corva {

namespace {

// ioperm grants addresses below this; higher ones need iopl.
constexpr unsigned long kIopermLimit = 0x400;
constexpr unsigned long kRegisters = 3;  // data, status, control
constexpr int kIoplPorts = 3;            // the level at which in and out reach every port

// This processor's own grants and instructions.
class OwnProcessor final : public DirectPortSetup::Processor {
 public:
#if defined(__i386__) || defined(__x86_64__)
  // Each grant call turns errno into a negative result, so callers test for less than zero and
  // need not read errno themselves.
  int Ioperm(unsigned long from, unsigned long count, int on) override {
    return ::ioperm(from, count, on) == 0 ? 0 : -errno;
  }
  int Iopl(int level) override { return ::iopl(level) == 0 ? 0 : -errno; }
  // outb takes the value first and the port second, the reverse of this method.
  void Out(std::uint16_t port, std::uint8_t value) override { ::outb(value, port); }
  std::uint8_t In(std::uint16_t port) override { return ::inb(port); }
#else
  // No port instructions on this processor: every grant is refused, so no
  // access is ever made.
  int Ioperm(unsigned long, unsigned long, int) override { return -ENOSYS; }
  int Iopl(int) override { return -ENOSYS; }
  void Out(std::uint16_t, std::uint8_t) override {}
  std::uint8_t In(std::uint16_t) override { return 0xFF; }
#endif
};

// Takes the positive errno value, so callers negate the processor's result before passing it.
std::string Refusal(std::uint16_t base, const char* call, int error) {
  std::string text = "direct access to the parallel port at " + ports::Hex(base) +
                     " was refused (" + call + ": " +
                     std::error_code(error, std::generic_category()).message() + "): ";
  switch (error) {
    case EPERM:
    case EACCES:
      return text +
             "it needs root or the CAP_SYS_RAWIO capability (sudo setcap cap_sys_rawio+ep "
             "PROGRAM). The ppdev device (--port-access ppdev) works without it";
    case ENOSYS:
      return text +
             "this kernel or processor gives no direct port access. Use the ppdev device "
             "(--port-access ppdev)";
    default:
      return text + "use the ppdev device (--port-access ppdev)";
  }
}

// The base of a port named by its base address or by its ppdev device.
bool BaseOf(const std::string& text, const DirectPortSetup& setup, std::uint16_t& base,
            std::string& error) {
  // Text that does not start with a slash, empty text included, is read as an address; a parsed 0
  // means it was none.
  if (text.empty() || text[0] != '/') {
    base = ports::ParsePortBase(text);
    if (base == 0) {
      error = "'" + text +
              "' names no parallel port: give its base address, such as 0x378, or its device "
              "path, such as /dev/parport0";
    }
    return base != 0;
  }
  std::error_code failure;
  // Resolving links lets a link with another name still lead to its numbered device. When the path
  // cannot be resolved, the file name as given supplies the number.
  const std::filesystem::path resolved = std::filesystem::canonical(text, failure);
  const int number =
      ports::PortNumber((failure ? std::filesystem::path(text) : resolved).filename().native());
  for (const ports::KernelPort& port : ports::KernelPorts(setup.sysfsPorts, setup.procPorts)) {
    if (port.number == number) {
      base = port.base;
      return true;
    }
  }
  // Direct access has only the address to work with, so a device the kernel lists no base for is
  // an error here, not a reason to guess a standard base.
  error = "the kernel reports no base address for " + text +
          ": name the port by its base address, such as 0x378";
  return false;
}

}  // namespace

DirectPortMachine::DirectPortMachine(DirectPortSetup::Processor& processor, Machine& pc)
    : processor_(processor), pc_(pc) {}

// Works in two passes: every name is turned into a base address before the first grant is asked
// for, so a bad name fails without touching any permission. On failure the result is null and
// error says why.
std::unique_ptr<DirectPortMachine> DirectPortMachine::Open(const std::vector<std::string>& ports,
                                                           std::string& error,
                                                           const DirectPortSetup& setup) {
  // Static because the machine keeps a reference to its processor after Open returns. A processor
  // supplied through setup must outlive the machine for the same reason.
  static OwnProcessor ownProcessor;
  error.clear();
  if (ports.empty()) {
    error = "no parallel port named";
    return nullptr;
  }
  std::unique_ptr<DirectPortMachine> machine(
      new DirectPortMachine(setup.processor != nullptr ? *setup.processor : ownProcessor,
                            setup.pc != nullptr ? *setup.pc : OwnMachine()));
  for (const std::string& name : ports) {
    std::uint16_t base = 0;
    if (!BaseOf(name, setup, base, error)) {
      return nullptr;
    }
    // One entry for each name, duplicates included, so that Base(i) answers for the i-th name
    // given.
    machine->bases_.push_back(base);
  }
  // The destructor gives back what was granted so far when a grant fails.
  DirectPortSetup::Processor& processor = machine->processor_;
  for (const std::uint16_t base : machine->bases_) {
    // All three registers must lie below the limit: 0x378 + 3 = 0x37B goes to ioperm, and 0x3FD +
    // 3 = 0x400 is the last base that still does. A base of 0x3FE or above needs iopl.
    if (base + kRegisters <= kIopermLimit) {
      bool granted = false;
      // A base named twice is granted once, and so is also given back once.
      for (const std::uint16_t other : machine->granted_) {
        granted = granted || other == base;
      }
      if (granted) {
        continue;
      }
      // Linux gives ioperm and iopl rights to the calling thread. Threads that are already running
      // gain nothing from a grant made here.
      if (const int result = processor.Ioperm(base, kRegisters, 1); result < 0) {
        error = Refusal(base, "ioperm", -result);
        return nullptr;
      }
      // Recorded only after the grant succeeded, so the destructor takes back nothing that was
      // never given.
      machine->granted_.push_back(base);
    } else if (!machine->raisedIopl_) {
      if (const int result = processor.Iopl(kIoplPorts); result < 0) {
        error = Refusal(base, "iopl", -result);
        return nullptr;
      }
      // One raised level covers every high base, so later ones skip the call.
      machine->raisedIopl_ = true;
    }
  }
  return machine;
}

// Also runs on a machine that Open abandons halfway, which is why it goes by the recorded grants
// and not by bases_.
DirectPortMachine::~DirectPortMachine() {
  for (const std::uint16_t base : granted_) {
    processor_.Ioperm(base, kRegisters, 0);
  }
  if (raisedIopl_) {
    processor_.Iopl(0);
  }
}

std::uint16_t DirectPortMachine::Base(std::size_t index) const {
  return index < bases_.size() ? bases_[index] : 0;
}

bool DirectPortMachine::Reaches(std::uint16_t port) const {
  for (const std::uint16_t base : bases_) {
    // The difference wraps in 16 bits, so one comparison checks both ends. With base 0x378, port
    // 0x37A gives 2 and is reached, while 0x377 gives 0xFFFF and is not.
    if (static_cast<std::uint16_t>(port - base) < kRegisters) {
      return true;
    }
  }
  return false;
}

void DirectPortMachine::Unreachable(std::uint16_t port, bool write) {
  std::uint32_t none = 0;
  // The exchange succeeds only while the field is still 0, so the first stray access is kept and
  // later ones are ignored. Relaxed order is enough because no other data is published with it.
  firstUnreachable_.compare_exchange_strong(none, ports::UnreachableCode(port, write),
                                            std::memory_order_relaxed);
}

void DirectPortMachine::Out(std::uint16_t port, std::uint8_t value) {
  // The opened ports are asked first; the timer model sees only addresses that none of them
  // covers.
  if (Reaches(port)) {
    processor_.Out(port, value);
  } else if (IsTimerPort(port)) {
    pc_.Out(port, value);
  } else {
    Unreachable(port, true);
  }
}

std::uint8_t DirectPortMachine::In(std::uint16_t port) {
  if (Reaches(port)) {
    return processor_.In(port);
  }
  if (IsTimerPort(port)) {
    return pc_.In(port);
  }
  Unreachable(port, false);
  return 0xFF;
}

std::uint32_t DirectPortMachine::Milliseconds() { return pc_.Milliseconds(); }

// The sequences check the ports once and run the instructions back to back.
void DirectPortMachine::OutSequence(std::uint16_t port, const std::uint8_t* values,
                                    std::size_t count) {
  // A port outside the opened ones takes the slow path through Out, where each value is either
  // handed to the timer model or noted as unreachable.
  if (!Reaches(port)) {
    for (std::size_t i = 0; i < count; ++i) {
      Out(port, values[i]);
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    processor_.Out(port, values[i]);
  }
}

std::uint8_t DirectPortMachine::OutIn(std::uint16_t outPort, std::uint8_t value,
                                      std::uint16_t inPort) {
  Out(outPort, value);
  return In(inPort);
}

void DirectPortMachine::OutInSequence(std::uint16_t outPort, const std::uint8_t* values,
                                      std::uint16_t inPort, std::uint8_t* reads,
                                      std::size_t count) {
  // Both ports must be reached for the short loop. If just one is, the pairs go through Out and
  // In, which route each side separately and keep the order of write, then read.
  if (!Reaches(outPort) || !Reaches(inPort)) {
    for (std::size_t i = 0; i < count; ++i) {
      Out(outPort, values[i]);
      reads[i] = In(inPort);
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    processor_.Out(outPort, values[i]);
    reads[i] = processor_.In(inPort);
  }
}

void DirectPortMachine::InRepeat(std::uint16_t port, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // The values are dropped, but each read is still made, through the same routing as a single
    // In.
    In(port);
  }
}

std::string DirectPortMachine::Diagnostics() const {
  // Zero means no stray access was recorded, and the text is then empty.
  const std::uint32_t access = firstUnreachable_.load();
  if (access == 0) {
    return {};
  }
  std::string opened;
  for (const std::uint16_t base : bases_) {
    opened += (opened.empty() ? "" : ", ") + std::string("the port at ") + ports::Hex(base);
  }
  return ports::UnreachableText(access, opened);
}

}  // namespace corva
