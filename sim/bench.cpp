#include "corva/sim/bench.h"

#include <algorithm>

namespace corva::sim {

namespace {

constexpr std::uint16_t kCounter2 = 0x42;
constexpr std::uint16_t kTimerMode = 0x43;
constexpr std::uint16_t kSystemControl = 0x61;
constexpr std::uint8_t kGate = 0x01;
constexpr std::uint8_t kSpeaker = 0x02;

// The values of one kind of access to one port, in order.
std::vector<std::uint8_t> ValuesOf(const std::vector<PortEvent>& traffic, PortEvent::Kind kind,
                                   std::uint16_t port) {
  std::vector<std::uint8_t> values;
  for (const PortEvent& event : traffic) {
    if (event.kind == kind && event.port == port) {
      values.push_back(event.value);
    }
  }
  return values;
}

}  // namespace

Bench::Bench() : timer_(clock_) {}

Bench::~Bench() = default;

std::uint32_t Bench::Milliseconds() {
  clock_.Advance(millisecondReadNs_);
  ++millisecondReads_;
  CatchUp();
  return static_cast<std::uint32_t>(clock_.Nanoseconds() / 1'000'000);
}

void Bench::OutOther(std::uint16_t port, std::uint8_t value) {
  switch (port) {
    case kCounter2:
      timer_.WriteCounter(value);
      return;
    case kTimerMode:
      timer_.WriteControlWord(value);
      return;
    case kSystemControl:
      SetSystemControl(value);
      return;
    default:
      break;
  }
  for (Slot& slot : slots_) {
    if (slot.device == nullptr) {
      continue;
    }
    if (port == slot.base) {
      if (slot.camera != nullptr) {
        slot.camera->WriteData(value);
      } else {
        slot.device->WriteData(value);
      }
      return;
    }
    if (port == static_cast<std::uint16_t>(slot.base + 2)) {
      // Kept in the slot because a read of base + 2 returns this last written value without asking
      // the device.
      slot.control = value;
      slot.device->WriteControl(value);
      return;
    }
  }
}

std::uint8_t Bench::InOther(std::uint16_t port) {
  switch (port) {
    case kCounter2:
      return timer_.ReadCounter();
    case kSystemControl:
      return systemControl_;
    default:
      break;
  }
  for (Slot& slot : slots_) {
    if (slot.device == nullptr) {
      continue;
    }
    // The subtraction wraps at 16 bits, so a port below the base gives a large offset and matches
    // no case. With base 0x378, port 0x379 gives 1, the status register, while port 0x377 gives
    // 0xFFFF.
    const std::uint16_t offset = static_cast<std::uint16_t>(port - slot.base);
    switch (offset) {
      case 0:
        return slot.device->ReadData();
      case 1:
        return slot.camera != nullptr ? slot.camera->ReadStatus() : slot.device->ReadStatus();
      case 2:
        return slot.control;
      default:
        break;
    }
  }
  return 0xFF;
}

void Bench::Note(PortEvent::Kind kind, std::uint16_t port, std::uint8_t value) {
  const std::uint64_t time = clock_.Nanoseconds();
  if (recording_) {
    traffic_.push_back({time, port, value, kind});
  }
  if (hashing_) {
    // FNV-1a over the access's 11 bytes.
    const std::uint64_t word = std::uint64_t{kind} << 24 | std::uint64_t{port} << 8 | value;
    for (const std::uint64_t part : {word, time}) {
      for (int i = 0; i < 8; ++i) {
        trafficHash_ ^= (part >> (8 * i)) & 0xFF;
        trafficHash_ *= 0x100000001B3ull;
      }
    }
  }
}

void Bench::SetMilliseconds(std::uint32_t milliseconds) {
  clock_.Set(std::uint64_t{milliseconds} * 1'000'000);
  if (followWall_) {
    FollowWallClock(true);
  }
  if (paced_) {
    PaceToWallClock(true);
  }
}

void Bench::FollowWallClock(bool follow) {
  followWall_ = follow;
  wallStart_ = std::chrono::steady_clock::now();
  virtualAtWallStart_ = clock_.Nanoseconds();
}

void Bench::PaceToWallClock(bool pace) {
  paced_ = pace;
  lastReal_ = std::chrono::steady_clock::now();
  lastVirtual_ = clock_.Nanoseconds();
  carried_ = 0;
}

void Bench::CatchUp() {
  if (followWall_) {
    CatchUpWithWallClock();
  } else if (paced_) {
    Pace();
  }
}

void Bench::Pace() {
  constexpr std::uint64_t kMostCarried = 5'000'000;  // ns
  const auto now = std::chrono::steady_clock::now();
  const auto real = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastReal_).count());
  const std::uint64_t moved = clock_.Nanoseconds() - lastVirtual_;
  if (moved >= real) {
    carried_ = std::min(carried_ + (moved - real), kMostCarried);
  } else {
    const std::uint64_t behind = real - moved;
    const std::uint64_t repaid = std::min(carried_, behind);
    carried_ -= repaid;
    clock_.Advance(behind - repaid);
  }
  lastReal_ = now;
  lastVirtual_ = clock_.Nanoseconds();
}

void Bench::CatchUpWithWallClock() {
  const auto elapsed = std::chrono::steady_clock::now() - wallStart_;
  const std::uint64_t real =
      virtualAtWallStart_ +
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  // The clock is only ever moved forward here. If port accesses have taken it to 5 ms while the
  // wall clock stands at 3 ms, it stays at 5 ms until real time overtakes it.
  if (clock_.Nanoseconds() < real) {
    clock_.Set(real);
  }
}

Bench::Slot* Bench::SlotAt(std::uint16_t base) {
  for (Slot& slot : slots_) {
    if (slot.device != nullptr && slot.base == base) {
      return &slot;
    }
  }
  return nullptr;
}

CameraHead& Bench::AddCamera(std::uint16_t base, int kind) {
  // Each head is allocated on its own, so the reference returned and the slot's pointer stay valid
  // when the vector grows. Detaching clears the slot but leaves the head alive.
  ownedCameras_.push_back(std::make_unique<CameraHead>(clock_, kind));
  CameraHead& camera = *ownedCameras_.back();
  Attach(base, camera);
  return camera;
}

CameraHead* Bench::Camera(std::uint16_t base) {
  for (Slot& slot : slots_) {
    // A base of 0 matches the first camera in slot order, whatever its address.
    if (slot.camera != nullptr && (base == 0 || slot.base == base)) {
      return slot.camera;
    }
  }
  return nullptr;
}

// A base already in use keeps its slot and gets the new device in place of the old one; otherwise
// the first free slot is taken.
void Bench::Attach(std::uint16_t base, PortDevice& device) {
  Slot* slot = SlotAt(base);
  if (slot == nullptr) {
    const auto free = std::find_if(slots_.begin(), slots_.end(),
                                   [](const Slot& s) { return s.device == nullptr; });
    if (free == slots_.end()) {
      return;  // every slot taken: the device stays off the bus
    }
    slot = &*free;
  }
  slot->base = base;
  slot->device = &device;
  slot->camera = dynamic_cast<CameraHead*>(&device);
  slot->control = 0;
  PickFastCamera();
}

void Bench::Detach(std::uint16_t base) {
  Slot* slot = SlotAt(base);
  if (slot == nullptr) {
    return;
  }
  *slot = Slot{};
  PickFastCamera();
}

void Bench::PickFastCamera() {
  fastCamera_ = nullptr;
  fastDataReads_ = false;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].camera == nullptr) {
      continue;
    }
    fastCamera_ = slots_[i].camera;
    fastBase_ = slots_[i].base;
    // Reads of its data register may skip the search unless the timer, the
    // system control port or a device in an earlier slot answers there.
    fastDataReads_ = fastBase_ != kCounter2 && fastBase_ != kSystemControl;
    for (std::size_t j = 0; j < i; ++j) {
      // An earlier slot claims its base and the two ports above it. For a camera at 0x378, a
      // device at 0x376 gives offset 2 and turns the shortcut off; one at 0x37A wraps to 0xFFFE
      // and doesn't.
      const auto offset = static_cast<std::uint16_t>(fastBase_ - slots_[j].base);
      if (slots_[j].device != nullptr && offset <= 2) {
        fastDataReads_ = false;
      }
    }
    return;
  }
}

void Bench::SetSystemControl(std::uint8_t value) {
  systemControl_ = value;
  timer_.SetGate((value & kGate) != 0);
  // Sound needs both bits: 0x03 starts a beep, while 0x01 runs the timer gate silently. Writing
  // 0x03 again during a beep doesn't start another.
  const bool sounding = (value & (kGate | kSpeaker)) == (kGate | kSpeaker);
  if (sounding && !speakerOn_) {
    speakerOn_ = true;
    beep_ = BeepRecord{clock_.Nanoseconds(), 0, timer_.ReloadValue(), timer_.OutputHz()};
  } else if (!sounding && speakerOn_) {
    speakerOn_ = false;
    beep_.end = clock_.Nanoseconds();
    // A beep is listed only once it has ended, with the reload value and frequency read at its
    // start.
    beeps_.push_back(beep_);
  }
}

void Bench::HashTraffic(bool on) {
  hashing_ = on;
  observing_ = recording_ || hashing_;
  trafficHash_ = 0xCBF29CE484222325ull;
}

void Bench::Record(bool on) {
  recording_ = on;
  observing_ = recording_ || hashing_;
  if (on && traffic_.capacity() < (1u << 16)) {
    traffic_.reserve(1u << 16);
  }
}

std::vector<std::uint8_t> Bench::Writes(std::uint16_t port) const {
  return ValuesOf(traffic_, PortEvent::kOut, port);
}

std::vector<std::uint8_t> Bench::Reads(std::uint16_t port) const {
  return ValuesOf(traffic_, PortEvent::kIn, port);
}

}  // namespace corva::sim
