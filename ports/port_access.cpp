// Either machine on real ports (corva/port_access.h): the names of the
// accesses, and the one call that opens the ports the way asked.
#include "corva/port_access.h"

#include "corva/direct_port_machine.h"
#include "corva/parallel_port_machine.h"

namespace corva {

// Compares with the names PortAccessName gives, so parsing and printing cannot drift apart. The
// match is exact, including case.
std::optional<PortAccess> ParsePortAccess(const std::string& text) {
  for (const PortAccess access : {PortAccess::kAuto, PortAccess::kDirect, PortAccess::kPpdev}) {
    if (text == PortAccessName(access)) {
      return access;
    }
  }
  return std::nullopt;
}

const char* PortAccessName(PortAccess access) {
  switch (access) {
    case PortAccess::kDirect:
      return "direct";
    case PortAccess::kPpdev:
      return "ppdev";
    default:
      return "auto";
  }
}

// Automatic access tries direct first and falls back to ppdev; a named access tries only its own
// way. When both fail, error holds the ppdev reason and report stays empty.
std::unique_ptr<PortMachine> OpenPortMachine(const std::vector<std::string>& ports,
                                             PortAccess access, std::string& error,
                                             std::string& report, const DirectPortSetup* direct,
                                             const ParallelPortSetup* ppdev) {
  report.clear();
  std::string refusal;
  if (access != PortAccess::kPpdev) {
    // A default setup lives only until this statement ends, long enough for Open.
    if (std::unique_ptr<PortMachine> machine = DirectPortMachine::Open(
            ports, error, direct != nullptr ? *direct : DirectPortSetup{})) {
      report = "port access: direct (in and out, no system call per access)";
      return machine;
    }
    if (access == PortAccess::kDirect) {
      return nullptr;
    }
    // Saved now because the ppdev Open clears error. After a successful fallback, report carries
    // it to explain why direct access was not used.
    refusal = error;
  }
  std::unique_ptr<PortMachine> machine =
      ParallelPortMachine::Open(ports, error, ppdev != nullptr ? *ppdev : ParallelPortSetup{});
  if (machine) {
    report = "port access: ppdev (one system call per access)";
    if (!refusal.empty()) {
      report += "; " + refusal;
    }
  }
  return machine;
}

}  // namespace corva
