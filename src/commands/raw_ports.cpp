// Direct access to a parallel port the caller names: strobed bytes out of the
// data register, the status inputs, a word shifted out through the control
// register, and a word read as four nibbles.
#include <cstring>

#include "corvaa32.h"
#include "handlers.h"
#include "parallel_port.h"

namespace corva {

namespace {

// The byte, the byte with the strobe bit, the byte again.
void StrobedByte(std::uint16_t port, unsigned byte) {
  PortOut(port, byte);
  PortOut(port, byte + port_latch::kStrobe);
  PortOut(port, byte);
}

// The result records keep bytes 0-1 as the caller left them.
void StoreResultWord(void* results, std::uint16_t word) {
  std::memcpy(static_cast<std::uint8_t*>(results) + 2, &word, sizeof word);
}

}  // namespace

std::int16_t PortWriteBytesCommand(void* parameters) {
  PortWriteBytesParams write;
  std::memcpy(&write, parameters, sizeof write);
  if (write.count > 0 && write.data == nullptr) {
    return ResBadParameter;
  }
  for (int i = 0; i < write.count; ++i) {
    StrobedByte(write.port, write.data[i] & 0x7Fu);
  }
  return ResOk;
}

std::int16_t PortWriteByteCommand(void* parameters) {
  PortWriteByteParams write;
  std::memcpy(&write, parameters, sizeof write);
  StrobedByte(write.port, write.value & 0x7Fu);
  return ResOk;
}

std::int16_t PortReadBitsCommand(void* parameters, void* results) {
  PortReadBitsParams read;
  std::memcpy(&read, parameters, sizeof read);
  PortOut(read.port, (read.select & 3u) * 16);
  StoreResultWord(results, static_cast<std::uint16_t>(PortIn(StatusRegister(read.port)) >> 3));
  return ResOk;
}

std::int16_t PortShiftOutCommand(void* parameters) {
  PortShiftOutParams shift;
  std::memcpy(&shift, parameters, sizeof shift);
  // Control bit 0 carries the data bit, bit 1 clocks it in.
  for (int bit = 15; bit >= 0; --bit) {
    const unsigned d = (shift.serialWord >> bit) & 1u;
    PortOut(ControlRegister(shift.port), d);
    PortOut(ControlRegister(shift.port), d + 2);
    PortOut(ControlRegister(shift.port), d);
  }
  PortOut(shift.port, 0x38);
  PortOut(shift.port, 0xB8);
  PortOut(shift.port, 0x30);
  PortOut(shift.port, 0xB0);
  return ResOk;
}

std::int16_t PortReadWordCommand(void* parameters, void* results) {
  PortReadWordParams read;
  std::memcpy(&read, parameters, sizeof read);
  unsigned word = 0;
  for (unsigned n = 4; n-- > 0;) {
    PortOut(read.port, n * 16);
    word = (word * 16 + ((PortIn(StatusRegister(read.port)) >> 3) & 0x0Fu)) & 0xFFFF;
  }
  StoreResultWord(results, static_cast<std::uint16_t>(word));
  return ResOk;
}

}  // namespace corva
