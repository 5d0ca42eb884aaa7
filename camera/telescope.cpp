// The telescope accessory over the driver's telescope commands.
#include <algorithm>
#include <cstring>

#include "corva/camera.h"
#include "corvaa32.h"
#include "driver_call.h"

namespace corva {
namespace {

// What each accessory command carries: its fixed payload (or, for the
// commands whose record points at the caller's bytes, the prefix before
// them) and its reply.
enum Reply : int { kAck = -1, kAnyLength = -2 };
struct CommandShape {
  // For a command that takes a pointer this counts the prefix alone, so it is a minimum there; for
  // the other table rows the payload must match it exactly.
  int payload = 0;
  int reply = kAck;
  bool pointer = false;  // prefix bytes, then a pointer and a count
};

constexpr int kLargestData = 1018;    // the transmit buffer less the packet's own six bytes
constexpr int kLargestReply = 65535;  // what the length field of a reply can announce

std::optional<CommandShape> ShapeOf(int command) {
  // Indexed by command number 1 to 56.
  static constexpr std::array<CommandShape, 57> kShapes{{
      {},
      {0, 18},
      {8, kAck},
      {0, kAck},
      {0, 2},
      {2, 4},
      {8, kAck},
      {0, kAck},
      {10, kAck},
      {0, kAck},
      {8, kAck},
      {2, kAck},
      {2, kAck},
      {4, kAck},
      {2, kAck},
      {0, kAck},
      {2, kAck},
      {0, kAck, true},
      {2, kAck},
      {6, kAck},
      {0, 2},
      {0, kAnyLength},
      {0, 24},
      {4, kAck, true},
      {6, kAnyLength},
      {0, 2},
      {4, kAck},
      {20, kAck},
      {0, 26},
      {0, 2},
      {0, 12},
      {4, kAck},
      {0, 4},
      {4, kAck},
      {0, 4},
      {0, 36},
      {0, 34},
      {0, 44},
      {24, kAck},
      {},
      {},
      {},
      {},
      {},
      {},
      {},
      {},
      {},
      {0, kAnyLength},
      {2, kAck, true},
      {6, kAck},
      {0, 2},
      {2, kAck},
      {0, 2},
      {2, kAck},
      {0, kAck},
      {10, kAck},
  }};
  // Numbers 39 to 47 have empty rows, which would otherwise pass for commands with no payload and
  // a plain acknowledgement. The test turns them away with 0, and also keeps negative and large
  // numbers from indexing the array.
  if ((command >= 1 && command <= 38) || (command >= 48 && command <= 56)) {
    return kShapes[static_cast<std::size_t>(command)];
  }
  if (command == ScopeCmdRaw) return CommandShape{2, kAnyLength};
  return std::nullopt;
}

std::error_code Run(int command, void* parameters, void* results) {
  return detail::ScopeCommand(command, parameters, results);
}

}  // namespace

Telescope::Telescope(CameraPort port) : port_(port), linked_(true) {}
// Moving hands over the link: the source keeps its port value, but its Reset and Command then
// return kNotLinked.
Telescope::Telescope(Telescope&& other) noexcept
    : port_(other.port_), linked_(std::exchange(other.linked_, false)) {}
Telescope& Telescope::operator=(Telescope&& other) noexcept {
  port_ = other.port_;
  linked_ = std::exchange(other.linked_, false);
  return *this;
}
Telescope::~Telescope() = default;

CameraPort Telescope::port() const { return port_; }

Result<Telescope> Telescope::Link(CameraPort port) {
  LinkParams link{port.selector, port.base};
  ScopeLinkResult linked{};
  // A Telescope is made only after the driver has accepted the link, so a failed link gives the
  // caller the error and no object.
  if (std::error_code e = Run(ScopeCmdLink, &link, &linked)) return e;
  return Telescope(port);
}

std::error_code Telescope::Reset() {
  if (!linked_) return Errc::kNotLinked;
  return Run(ScopeCmdReset, nullptr, nullptr);
}

// Looks up the command's shape, sizes a reply buffer from it, packs the payload into the record
// the driver expects and runs the command. Size errors are returned before the driver is called.
// replyBytes matters only for commands whose reply can have any length, and must be given for
// those.
Result<std::vector<std::uint8_t>> Telescope::Command(int command,
                                                     std::span<const std::uint8_t> payload,
                                                     std::optional<std::size_t> replyBytes) {
  if (!linked_) return Errc::kNotLinked;
  const std::optional<CommandShape> shape = ShapeOf(command);
  std::vector<std::uint8_t> reply;
  std::size_t replySize = 0;
  if (shape && shape->reply == kAnyLength) {
    if (!replyBytes) return Errc::kReplyLengthNeeded;
    if (*replyBytes > static_cast<std::size_t>(kLargestReply)) return Errc::kValueOutOfRange;
    replySize = *replyBytes;
    reply.resize(kLargestReply);  // the driver stores whatever length the reply announces
  } else if (shape && shape->reply > 0) {
    replySize = static_cast<std::size_t>(shape->reply);
    reply.resize(replySize);
  }

  // The parameter record the driver reads the payload from.
  std::vector<std::uint8_t> record;
  if (!shape) {
    record.assign(payload.begin(), payload.end());  // refused by the driver
  } else if (command == ScopeCmdRaw) {
    // The first two payload bytes are the start and command bytes, so the limit applies to what
    // follows them: 2 to 1020 bytes are accepted. The check must come before the subtraction is
    // stored and before the copy into raw.data.
    if (payload.size() < 2 || payload.size() - 2 > static_cast<std::size_t>(kLargestData)) {
      return Errc::kValueOutOfRange;
    }
    ScopeRawParams raw{};
    raw.startByte = payload[0];
    raw.commandByte = payload[1];
    raw.length = static_cast<std::uint16_t>(payload.size() - 2);
    std::copy(payload.begin() + 2, payload.end(), raw.data);
    record.resize(sizeof raw);
    std::memcpy(record.data(), &raw, sizeof raw);
  } else if (shape->pointer) {
    const auto prefix = static_cast<std::size_t>(shape->payload);
    // Here the prefix counts towards the limit, unlike the two leading bytes of a raw packet.
    if (payload.size() < prefix || payload.size() > static_cast<std::size_t>(kLargestData)) {
      return Errc::kValueOutOfRange;
    }
    // The record holds the address of the caller's bytes, not a copy, so the span must stay valid
    // until Run returns. Command 23 with 10 payload bytes gives a 4-byte prefix, the pointer and a
    // count of 6.
    const std::uint8_t* data = payload.data() + prefix;
    const auto count = static_cast<std::uint16_t>(payload.size() - prefix);
    record.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(prefix));
    const std::size_t at = record.size();
    record.resize(at + sizeof data + sizeof count);
    // The fields are packed with no padding, so the pointer may fall on an unaligned offset such
    // as 2 or 4; memcpy writes it there without an aligned store.
    std::memcpy(record.data() + at, &data, sizeof data);
    std::memcpy(record.data() + at + sizeof data, &count, sizeof count);
  } else {
    if (payload.size() != static_cast<std::size_t>(shape->payload)) return Errc::kValueOutOfRange;
    record.assign(payload.begin(), payload.end());
  }
  // An empty vector may return a null data pointer, so a command without payload still passes one
  // zero byte.
  record.resize(std::max<std::size_t>(record.size(), 1));
  std::uint8_t scratch[2] = {};
  // Acknowledge-only and unlisted commands leave reply empty; scratch gives them a valid results
  // address, and its contents are dropped.
  if (std::error_code e = Run(command, record.data(), reply.empty() ? scratch : reply.data())) {
    return e;
  }
  // Cuts the 65535-byte buffer of an any-length command down to the size the caller asked for. For
  // the other commands the size is already right.
  reply.resize(replySize);
  return reply;
}

}  // namespace corva
