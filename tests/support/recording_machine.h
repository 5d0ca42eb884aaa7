// A machine that records every port access and answers reads from a script,
// for byte-exact tests of the driver's port traffic.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "corva/machine.h"

namespace corva::test {

struct PortAccess {
  enum Kind : std::uint8_t { kOut, kIn };
  Kind kind;
  std::uint16_t port;
  std::uint8_t value;
  bool operator==(const PortAccess&) const = default;
};

class RecordingMachine : public Machine {
 public:
  void Out(std::uint16_t port, std::uint8_t value) override;
  std::uint8_t In(std::uint16_t port) override;
  std::uint32_t Milliseconds() override;

  // Bytes written to one port, in order.
  std::vector<std::uint8_t> Writes(std::uint16_t port) const;
  // Number of reads of one port.
  std::size_t Reads(std::uint16_t port) const;

  std::vector<PortAccess> log;
  // Answers reads; unset, every read gives 0xFF.
  std::function<std::uint8_t(std::uint16_t port)> reader;
  // Milliseconds() returns `milliseconds` and then adds `millisecondStep`.
  std::uint32_t milliseconds = 0;
  std::uint32_t millisecondStep = 1;
};

// Installs a machine and gives the driver a fresh state for the length of a
// test; puts back the previous machine afterwards.
class UsingMachine {
 public:
  explicit UsingMachine(Machine& machine);
  ~UsingMachine();
  UsingMachine(const UsingMachine&) = delete;
  UsingMachine& operator=(const UsingMachine&) = delete;

 private:
  Machine* previous_;
};

}  // namespace corva::test
