// The rules that both machines on real parallel ports follow (port_rules.h).
#include "port_rules.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace corva::ports {

std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// N from a name "parportN", or -1.
int PortNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "parport";
  if (name.substr(0, kPrefix.size()) != kPrefix || name.size() == kPrefix.size() ||
      name.size() > kPrefix.size() + 3) {
    return -1;
  }
  int number = 0;
  for (const char c : name.substr(kPrefix.size())) {
    if (c < '0' || c > '9') {
      return -1;
    }
    number = number * 10 + (c - '0');
  }
  return number;
}

namespace {

// The first number of a base-address file: "888\t1912" (decimal, as the
// proc file has it) or "0x378".
bool ReadBase(const std::filesystem::path& file, std::uint16_t& base) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text)) {
    return false;
  }
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (end == text.c_str() || *end != '\0' || value == 0 || value > 0xFFFD) {
    return false;
  }
  base = static_cast<std::uint16_t>(value);
  return true;
}

void AddKernelPorts(const std::string& root, const char* file, std::vector<KernelPort>& ports) {
  std::error_code error;
  std::filesystem::directory_iterator entry(root, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const int number = PortNumber(entry->path().filename().native());
    std::uint16_t base = 0;
    if (number < 0 || !ReadBase(entry->path() / file, base)) {
      continue;
    }
    bool known = false;
    for (const KernelPort& port : ports) {
      known = known || port.number == number;
    }
    if (!known) {
      ports.push_back({number, base});
    }
  }
}

}  // namespace

std::vector<KernelPort> KernelPorts(const std::string& sysfsPorts, const std::string& procPorts) {
  std::vector<KernelPort> ports;
  AddKernelPorts(sysfsPorts, "base_addr", ports);
  AddKernelPorts(procPorts, "base-addr", ports);
  return ports;
}

std::string DevicePath(int number) { return "/dev/parport" + std::to_string(number); }

std::uint16_t ParsePortBase(const std::string& text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || text[0] == '-' || text[0] == '+' || *end != '\0' || value == 0 ||
      value > 0xFFFD) {
    return 0;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint32_t UnreachableCode(std::uint16_t port, bool write) {
  return 0x10000u | (write ? 0x20000u : 0u) | port;
}

std::string UnreachableText(std::uint32_t code, const std::string& opened) {
  return std::string("the driver ") + ((code & 0x20000) != 0 ? "wrote to" : "read") + " port " +
         Hex(code & 0xFFFF) + ", which no parallel port of this machine answers (it has " + opened +
         "): such reads give 0xFF and such writes go nowhere";
}

}  // namespace corva::ports
