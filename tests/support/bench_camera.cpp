/*
 * Plays the driver's half of a nibble exchange: Run sends a packet and asks for the reply only
 * when Send reports every nibble taken. Both directions poll through WaitReady, and a timeout
 * writes 0 to latch group 0x30.
 */
#include "bench_camera.h"

#include "camera_port.h"
#include "driver_state.h"

namespace corva::test {

BenchCamera::BenchCamera(sim::Bench& bench, int kind, std::uint16_t port)
    : use_(bench), camera_(bench.AddCamera(port, kind)) {
  driverState.camera.cameraPort = port;
}

bool Handshake::WaitReady(int polls) {
  for (int i = 0; i < polls; ++i) {
    if (CameraReady() != 0) {
      return true;
    }
  }
  return false;
}

std::size_t Handshake::Send(const Nibbles& packet) {
  CameraLatchWrite(0x30, 4);
  for (std::size_t i = 0;; ++i) {
    // Ready at step i confirms nibble i - 1, so the last nibble needs one more wait. A timeout at
    // i = 3 returns 2, since nibble 2 went out unconfirmed.
    if (!WaitReady()) {
      CameraLatchWrite(0x30, 0);
      return i == 0 ? 0 : i - 1;
    }
    if (i == packet.size()) {
      return i;
    }
    if (i == 1) {
      CameraLatchWrite(0x30,
                       static_cast<std::uint8_t>(driverState.camera.cameraControlShadow & ~4u));
    }
    CameraSendNibble(packet[i]);
  }
}

Nibbles Handshake::Receive(std::size_t count) {
  Nibbles reply;
  CameraSendNibble(0);  // the turnaround
  for (std::size_t i = 0; i < count; ++i) {
    if (!WaitReady()) {
      CameraLatchWrite(0x30, 0);
      break;
    }
    // The argument is 1 while more nibbles follow and 0 on the last.
    reply.push_back(CameraReceiveNibble(i + 1 < count ? 1 : 0));
  }
  return reply;
}

Exchange Handshake::Run(const Nibbles& packet, std::size_t replyCount) {
  Exchange exchange;
  exchange.taken = Send(packet);
  if (exchange.taken == packet.size()) {
    exchange.reply = Receive(replyCount);
  }
  return exchange;
}

}  // namespace corva::test
