// The parallel-port machine (corva/parallel_port_machine.h): the PC's
// parallel ports through ppdev, the timer through the host's model.
#include "corva/parallel_port_machine.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "corva/interval_timer.h"
#include "port_rules.h"

namespace corva {

namespace {

// ---- The kernel's system calls ---------------------------------------------

class KernelCalls final : public ParallelPortSetup::SystemCalls {
 public:
  // Results follow the kernel's own convention: zero or more for success, a negated errno for
  // failure. Open and Request rely on the sign alone.
  int Open(const char* path, int flags) override {
    const int fd = ::open(path, flags);
    return fd < 0 ? -errno : fd;
  }
  int Ioctl(int fd, unsigned long request, void* argument) override {
    const int result = ::ioctl(fd, request, argument);
    return result < 0 ? -errno : result;
  }
  int Close(int fd) override { return ::close(fd) < 0 ? -errno : 0; }
};

// ---- The requests ------------------------------------------------------------

// The register requests by the number that Diagnostics keeps of them.
struct RequestName {
  unsigned long request;
  const char* name;
};
constexpr RequestName kRequests[] = {{PPWDATA, "PPWDATA"},       {PPRDATA, "PPRDATA"},
                                     {PPRSTATUS, "PPRSTATUS"},   {PPWCONTROL, "PPWCONTROL"},
                                     {PPRCONTROL, "PPRCONTROL"}, {PPDATADIR, "PPDATADIR"}};

// The search stops at the last entry without comparing it, so the result is a valid index into
// kRequests for any input; a request not in the table would come out as the last one, index 5.
std::uint64_t RequestIndex(unsigned long request) {
  std::uint64_t index = 0;
  while (index + 1 < std::size(kRequests) && kRequests[index].request != request) {
    ++index;
  }
  return index;
}

constexpr std::uint8_t kDirectionBit = 0x20;  // control register: data lines in
constexpr std::uint8_t kControlLines = 0x0F;  // nStrobe, nAutoFd, nInit, nSelectIn
// Tried in this order for ports without a reported base.
constexpr std::uint16_t kFallbackBases[] = {0x378, 0x278, 0x3BC};

std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// ---- Naming a port -------------------------------------------------------------

struct Named {
  std::string device;  // the path to open
  std::string key;     // the path with its links resolved: one device, one key
  std::uint16_t base;  // 0 while the kernel reports none
};

std::string KernelPortList(const std::vector<ports::KernelPort>& ports) {
  std::string list;
  for (const ports::KernelPort& port : ports) {
    list += list.empty() ? "" : ", ";
    list += ports::DevicePath(port.number) + " at " + ports::Hex(port.base);
  }
  return list;
}

// A path is accepted without checking that it exists, and its base stays 0 if the kernel lists
// none. An address must match a port in the kernel's list, since only that list leads from an
// address to a device that can be opened.
bool Name(const std::string& text, const std::vector<ports::KernelPort>& kernel, Named& named,
          std::string& error) {
  if (!text.empty() && text[0] == '/') {
    std::error_code failure;
    const std::filesystem::path resolved = std::filesystem::canonical(text, failure);
    named.device = text;
    // A path that cannot be resolved is its own key; opening it later gives the error the user
    // sees.
    named.key = failure ? text : resolved.native();
    named.base = 0;
    const int number = ports::PortNumber(std::filesystem::path(named.key).filename().native());
    for (const ports::KernelPort& port : kernel) {
      if (port.number == number) {
        named.base = port.base;
      }
    }
    return true;
  }
  const std::uint16_t base = ports::ParsePortBase(text);
  if (base == 0) {
    error = "'" + text +
            "' names no parallel port: give its device path, such as /dev/parport0, or its base "
            "address, such as 0x378";
    return false;
  }
  for (const ports::KernelPort& port : kernel) {
    if (port.base == base) {
      named.device = ports::DevicePath(port.number);
      // Naming a port by its address and also by its path ends in one entry when the path resolves
      // to this same device path.
      named.key = named.device;
      named.base = base;
      return true;
    }
  }
  error = "no parallel port at " + ports::Hex(base) + ": ";
  error += kernel.empty()
               ? "the kernel reports no parallel ports. Load the port driver (sudo modprobe "
                 "parport_pc ppdev), or name the port's device path, such as /dev/parport0"
               : "the kernel reports " + KernelPortList(kernel) +
                     ". Name one of those, by its base address or its device path";
  return false;
}

// Takes the positive errno value of the failed open and adds the remedy that fits it.
std::string OpenFailure(const std::string& device, int error) {
  std::string text = "cannot open the parallel port " + device + ": ";
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return text +
             "no such device. Is the ppdev module loaded (sudo modprobe ppdev)? ls /dev/parport* "
             "lists the parallel ports the kernel has found";
    case EACCES:
    case EPERM:
      return text +
             "permission denied. The device belongs to the lp group: sudo usermod -aG lp $USER, "
             "then log in again";
    case EBUSY:
      return text +
             "the port is busy: another driver holds it. Unload the printer driver (sudo rmmod lp) "
             "or end the program that uses the port";
    default:
      return text + ErrorText(error);
  }
}

// Kept apart from OpenFailure because the same number means something else at this stage: ENXIO
// from an open is a missing device, while from a claim it is reported as a port held by another
// driver.
std::string ClaimFailure(const std::string& device, int error) {
  std::string text = "cannot claim the parallel port " + device + ": ";
  switch (error) {
    case EBUSY:
    case ENXIO:
      return text +
             "the port is busy: another driver holds it (or no port stands behind the device). "
             "Unload the printer driver (sudo rmmod lp) or end the program that uses the port";
    case EACCES:
    case EPERM:
      return text +
             "permission denied. The device belongs to the lp group: sudo usermod -aG lp $USER, "
             "then log in again";
    case ENOTTY:
    case EINVAL:
      return text + ErrorText(error) +
             ". Is it a parallel port of the ppdev driver? Those are /dev/parport0, /dev/parport1 "
             "and so on";
    default:
      return text + ErrorText(error);
  }
}

}  // namespace

// ---- The machine ---------------------------------------------------------------------

ParallelPortMachine::ParallelPortMachine(ParallelPortSetup::SystemCalls& system, Machine& pc)
    : system_(system), pc_(pc) {}

// Settles all names, duplicates and base addresses before it opens the first device, so a mistake
// in the list fails without claiming a port. Then each device is opened and claimed in turn. On
// failure it returns null with the reason in error.
std::unique_ptr<ParallelPortMachine> ParallelPortMachine::Open(
    const std::vector<std::string>& ports, std::string& error, const ParallelPortSetup& setup) {
  // Static because the machine goes on using it by reference after Open returns; calls supplied
  // through setup must likewise outlive the machine.
  static KernelCalls kernelCalls;
  error.clear();
  if (ports.empty()) {
    error = "no parallel port named";
    return nullptr;
  }
  const std::vector<ports::KernelPort> kernel =
      ports::KernelPorts(setup.sysfsPorts, setup.procPorts);
  std::vector<Named> named(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (!Name(ports[i], kernel, named[i], error)) {
      return nullptr;
    }
  }

  std::unique_ptr<ParallelPortMachine> machine(
      new ParallelPortMachine(setup.system != nullptr ? *setup.system : kernelCalls,
                              setup.pc != nullptr ? *setup.pc : OwnMachine()));
  for (const Named& name : named) {
    std::size_t entry = 0;
    // Until the bases are settled, device holds the resolved key, so two links to one device
    // compare equal here.
    while (entry < machine->ports_.size() && machine->ports_[entry].device != name.key) {
      ++entry;
    }
    // Maps the position of a name to its port entry. Names A, B, A give 0, 1, 0 with two entries
    // in ports_, so Base(2) and Base(0) answer from the same port. Opening the device twice would
    // make the second exclusive claim fail.
    machine->named_.push_back(entry);
    if (entry < machine->ports_.size()) {
      continue;  // named twice: one device
    }
    Port port;
    port.device = name.key;
    port.base = name.base;
    machine->ports_.push_back(port);
  }
  // Ports whose base the kernel does not report take a standard one.
  for (Port& port : machine->ports_) {
    for (const std::uint16_t base : kFallbackBases) {
      bool taken = false;
      // The check covers reported bases as well as those handed out earlier in this loop. With one
      // port reported at 0x378 and two unreported, the two get 0x278 and 0x3BC.
      for (const Port& other : machine->ports_) {
        taken = taken || other.base == base;
      }
      // Once a base is set, the remaining candidates no longer change it.
      if (port.base == 0 && !taken) {
        port.base = base;
      }
    }
    if (port.base == 0) {
      error = "no base address for the parallel port " + port.device +
              ": the kernel reports none, and 0x378, 0x278 and 0x3BC are taken by the other "
              "ports named";
      return nullptr;
    }
  }
  for (std::size_t i = 0; i < named.size(); ++i) {
    // Puts back the path as it was named, for opening and for messages. When several names share
    // an entry, the last one stays.
    machine->ports_[machine->named_[i]].device = named[i].device;
  }

  // Open and claim each device; the machine's destructor releases those
  // claimed so far when one fails.
  ParallelPortSetup::SystemCalls& system = machine->system_;
  for (Port& port : machine->ports_) {
    const int fd = system.Open(port.device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      error = OpenFailure(port.device, -fd);
      machine.reset();
      return nullptr;
    }
    // Exclusive use has to be requested before the claim, because the claim is what registers the
    // device with the port driver.
    int result = system.Ioctl(fd, PPEXCL, nullptr);
    if (result >= 0) {
      result = system.Ioctl(fd, PPCLAIM, nullptr);
    }
    if (result < 0) {
      error = ClaimFailure(port.device, -result);
      // The descriptor is not yet stored in the port, so the destructor would not close it. There
      // is no claim to release either.
      system.Close(fd);
      machine.reset();
      return nullptr;
    }
    port.fd = fd;  // claimed: the kernel's idle control byte drives the data lines
    port.reverse = false;
  }
  return machine;
}

// Releases the claim before closing the descriptor. Ports that Open never reached still have a
// negative descriptor and are skipped.
ParallelPortMachine::~ParallelPortMachine() {
  for (Port& port : ports_) {
    if (port.fd >= 0) {
      system_.Ioctl(port.fd, PPRELEASE, nullptr);
      system_.Close(port.fd);
      port.fd = -1;
    }
  }
}

std::uint16_t ParallelPortMachine::Base(std::size_t index) const {
  return index < named_.size() ? ports_[named_[index]].base : 0;
}

const std::string& ParallelPortMachine::Device(std::size_t index) const {
  // The result is a reference, so an index out of range needs an empty string that outlives the
  // call.
  static const std::string kNone;
  return index < named_.size() ? ports_[named_[index]].device : kNone;
}

ParallelPortMachine::Port* ParallelPortMachine::PortOf(std::uint16_t port) {
  for (Port& candidate : ports_) {
    // The subtraction wraps below the base, so a single comparison accepts only offsets 0 to 2:
    // data, status and control.
    if (static_cast<std::uint16_t>(port - candidate.base) < 3) {
      return &candidate;
    }
  }
  return nullptr;
}

// The port must be an element of ports_, because its index is taken from its address. Only the
// first refusal is kept, packed into one word: request index in bits 0 to 7, errno in bits 8 to
// 23, port entry from bit 24, and bit 63 set so that the word is never 0. Error 5 on PPRDATA at
// entry 0 gives 0x8000000000000501.
bool ParallelPortMachine::Request(Port& port, unsigned long request, void* argument) {
  const int result = system_.Ioctl(port.fd, request, argument);
  if (result >= 0) {
    return true;
  }
  const auto entry = static_cast<std::uint64_t>(&port - ports_.data());
  std::uint64_t none = 0;
  firstRefusal_.compare_exchange_strong(
      none, RequestIndex(request) | static_cast<std::uint64_t>(-result & 0xFFFF) << 8 |
                entry << 24 | std::uint64_t{1} << 63);
  return false;
}

void ParallelPortMachine::Unreachable(std::uint16_t port, bool write) {
  std::uint32_t none = 0;
  firstUnreachable_.compare_exchange_strong(none, ports::UnreachableCode(port, write),
                                            std::memory_order_relaxed);
}

void ParallelPortMachine::Out(std::uint16_t port, std::uint8_t value) {
  Port* device = PortOf(port);
  if (device == nullptr) {
    if (IsTimerPort(port)) {
      pc_.Out(port, value);
    } else {
      Unreachable(port, true);
    }
    return;
  }
  switch (port - device->base) {
    case 0: {
      unsigned char data = value;
      Request(*device, PPWDATA, &data);
      return;
    }
    case 2: {
      // The control byte is split, since ppdev sets the direction by a request of its own. A value
      // of 0x2C sends 0x0C to the lines and asks for the data lines as inputs.
      unsigned char lines = value & kControlLines;
      Request(*device, PPWCONTROL, &lines);
      const bool reverse = (value & kDirectionBit) != 0;
      // The remembered direction saves a system call on control writes that do not change it.
      if (reverse != device->reverse) {
        int direction = reverse ? 1 : 0;
        if (Request(*device, PPDATADIR, &direction)) {
          // Updated only on success, so a refused change is tried again at the next control write
          // that asks for it.
          device->reverse = reverse;
        }
      }
      return;
    }
    default:
      return;  // the status register takes no writes
  }
}

// A refused request and an address nobody covers both read as 0xFF; Diagnostics tells them apart
// afterwards.
std::uint8_t ParallelPortMachine::In(std::uint16_t port) {
  Port* device = PortOf(port);
  if (device == nullptr) {
    if (IsTimerPort(port)) {
      return pc_.In(port);
    }
    Unreachable(port, false);
    return 0xFF;
  }
  unsigned char value = 0xFF;
  switch (port - device->base) {
    case 0:
      return Request(*device, PPRDATA, &value) ? value : 0xFF;
    case 1:
      return Request(*device, PPRSTATUS, &value) ? value : 0xFF;
    default:
      return Request(*device, PPRCONTROL, &value)
                 ? static_cast<std::uint8_t>((value & kControlLines) |
                                             (device->reverse ? kDirectionBit : 0))
                 : 0xFF;
  }
}

std::uint32_t ParallelPortMachine::Milliseconds() { return pc_.Milliseconds(); }

// Reports at most two events, the first stray access and the first refused request, on separate
// lines. Empty text means neither happened.
std::string ParallelPortMachine::Diagnostics() const {
  std::string text;
  if (const std::uint32_t access = firstUnreachable_.load(); access != 0) {
    std::string opened;
    for (const Port& port : ports_) {
      opened += (opened.empty() ? "" : ", ") + port.device + " at " + ports::Hex(port.base);
    }
    text += ports::UnreachableText(access, opened);
  }
  if (const std::uint64_t refusal = firstRefusal_.load(); refusal != 0) {
    // The mask keeps the entry and cuts off the marker, which the shift has moved from bit 63 to
    // bit 39.
    const Port& port = ports_[(refusal >> 24) & 0xFF];
    text += text.empty() ? "" : "\n";
    text += std::string("the kernel refused ") + kRequests[refusal & 0xFF].name + " on " +
            port.device + ": " + ErrorText(static_cast<int>((refusal >> 8) & 0xFFFF)) +
            " (a refused read gives 0xFF, a refused write goes nowhere)";
  }
  return text;
}

}  // namespace corva
