// What both machines on real parallel ports (ppdev and direct access) do
// alike: naming a port by its base address or by the kernel's device, and
// what an access to a port that neither reaches does and how it is told.
// The timer ports and the millisecond counter are the host's own model
// (corva::OwnMachine) for both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corva::ports {

std::string Hex(unsigned value);  // "0x378"

// A parallel port the kernel lists: N of /dev/parportN and its base address.
struct KernelPort {
  int number;
  std::uint16_t base;
};

// N from a name "parportN", or -1.
int PortNumber(std::string_view name);
// The ports listed under the sysfs and proc roots (sysfs first).
std::vector<KernelPort> KernelPorts(const std::string& sysfsPorts, const std::string& procPorts);
std::string DevicePath(int number);  // "/dev/parportN"
// A base address in decimal or 0x hex whose three registers fit the I/O
// space, or 0.
std::uint16_t ParsePortBase(const std::string& text);

// An access to a port that no parallel port of the machine answers reads
// 0xFF and goes nowhere when written; the machine keeps the first, as this
// code (never 0), and tells it with UnreachableText (`opened` lists the
// machine's ports).
std::uint32_t UnreachableCode(std::uint16_t port, bool write);
std::string UnreachableText(std::uint32_t code, const std::string& opened);

}  // namespace corva::ports
