// corva/port_access.h - how a real camera's parallel port is reached on
// Linux, and one call that opens it either way.
//
//   std::string error, report;
//   auto machine = corva::OpenPortMachine({"0x378"}, corva::PortAccess::kAuto, error, report);
//   if (!machine) { std::fprintf(stderr, "%s\n", error.c_str()); return 1; }
//   std::fprintf(stderr, "%s\n", report.c_str());  // which access it took, and why
//   corva::UseMachine(machine.get());
//
// Two ways reach the port's registers:
// - ppdev (corva/parallel_port_machine.h): the kernel's parallel-port
//   devices, one system call per register access. Needs only the device's
//   group (lp); a full frame of the Corva-B's imaging CCD costs some 30
//   million system calls on top of the wire's time.
// - direct (corva/direct_port_machine.h): the processor's in and out
//   instructions, with no system call per access, once the kernel has
//   granted the process the port's addresses. Needs root or CAP_SYS_RAWIO.
// Auto takes direct access where the process may, else ppdev.
#ifndef CORVA_PORT_ACCESS_H
#define CORVA_PORT_ACCESS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corva/machine.h"

namespace corva {

enum class PortAccess { kAuto, kDirect, kPpdev };

// "auto", "direct", "ppdev"; nullopt for anything else.
std::optional<PortAccess> ParsePortAccess(const std::string& text);
const char* PortAccessName(PortAccess access);

// A machine on real parallel ports, whichever way it reaches them.
class PortMachine : public BatchMachine {
 public:
  virtual ~PortMachine() = default;
  // The way this machine reaches the ports: kDirect or kPpdev.
  virtual PortAccess Access() const = 0;
  // The base address at which the index-th port named to Open answers, for
  // the link command (selector 0 and this base); 0 past the last.
  virtual std::uint16_t Base(std::size_t index) const = 0;
  // In words, what went wrong since the machine was opened (an access to a
  // port it does not reach, a request the kernel refused); empty when
  // nothing did.
  virtual std::string Diagnostics() const = 0;
};

// Opens the ports named (device paths or base addresses) the way `access`
// says. On failure returns nullptr with `error` naming the port, the cause
// and the remedy. `report` says which access was taken, and for kAuto why
// direct access was not.
// `direct` and `ppdev`: what each machine stands on (nullptr: the real
// system's).
struct DirectPortSetup;
struct ParallelPortSetup;
std::unique_ptr<PortMachine> OpenPortMachine(const std::vector<std::string>& ports,
                                             PortAccess access, std::string& error,
                                             std::string& report,
                                             const DirectPortSetup* direct = nullptr,
                                             const ParallelPortSetup* ppdev = nullptr);

}  // namespace corva

#endif  // CORVA_PORT_ACCESS_H
