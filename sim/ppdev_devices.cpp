/*
 * Answers open, ioctl and close calls from tables held in memory, turning accepted register
 * requests into port reads and writes on the simulated PC. An open makes a descriptor that refers
 * to its device's node. Ioctl finds both again, handles exclusion, claim and release itself and
 * passes other requests to Register, which needs a claimed descriptor. Exclusion and claim belong
 * to the descriptor, while the control byte belongs to the node and is shared by its descriptors.
 * Results leave through Note, which keeps the traffic record.
 */
#include "corva/sim/ppdev_devices.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace corva::sim {

namespace {

constexpr std::uint8_t kControlLines = 0x0F;
constexpr std::uint8_t kDirection = 0x20;
constexpr std::uint8_t kFreshControl = 0x0C;  // nInit high, nSelectIn asserted, lines driven

}  // namespace

PpdevDevices::PpdevDevices(Machine& pc) : pc_(pc) {}

void PpdevDevices::Add(const std::string& path, std::uint16_t base) {
  // Adding a known path again changes only its base. Injected errors, the control copy and the
  // node's index stay, so open descriptors then reach the new port.
  if (Node* node = NodeAt(path)) {
    node->base = base;
    return;
  }
  Node node;
  node.path = path;
  node.base = base;
  nodes_.push_back(node);
}

void PpdevDevices::FailOpen(const std::string& path, int error) {
  // A path not yet added gets a node at base 0, so a failure can be set up first; a later Add
  // supplies the port and leaves the error in force.
  if (NodeAt(path) == nullptr) {
    Add(path, 0);
  }
  NodeAt(path)->openError = error;
}

void PpdevDevices::HoldElsewhere(const std::string& path, bool held) {
  if (Node* node = NodeAt(path)) {
    node->heldElsewhere = held;
  }
}

void PpdevDevices::FailRequest(const std::string& path, unsigned long request, int error) {
  Node* node = NodeAt(path);
  if (node == nullptr) {
    return;
  }
  auto& failures = node->failures;
  // Dropping the earlier entry first keeps at most one per request, so a new error replaces the
  // old one and error 0 simply removes it.
  failures.erase(std::remove_if(failures.begin(), failures.end(),
                                [request](const auto& f) { return f.first == request; }),
                 failures.end());
  if (error != 0) {
    failures.emplace_back(request, error);
  }
}

// The pointer is good only until Add appends a node, since the vector may then move its elements.
PpdevDevices::Node* PpdevDevices::NodeAt(const std::string& path) {
  for (Node& node : nodes_) {
    if (node.path == path) {
      return &node;
    }
  }
  return nullptr;
}

PpdevDevices::Descriptor* PpdevDevices::DescriptorOf(int fd) {
  for (Descriptor& descriptor : descriptors_) {
    if (descriptor.fd == fd) {
      return &descriptor;
    }
  }
  return nullptr;
}

// Counts the request even when recording is off, and hands `result` back so that callers can log
// and return in one statement.
int PpdevDevices::Note(const std::string& device, unsigned long request, int value, int result) {
  ++requestCount_;
  if (recording_) {
    requests_.push_back({device, request, value, result});
  }
  return result;
}

int PpdevDevices::Open(const char* path, int flags) {
  Node* node = NodeAt(path);
  if (node == nullptr || node->openError != 0) {
    return Note(path, kOpen, 0, -(node == nullptr ? ENOENT : node->openError));
  }
  // Wrong flags are noted as faults but do not refuse the open.
  if ((flags & O_ACCMODE) != O_RDWR) {
    Fault(std::string(path) + " opened without O_RDWR");
  }
  if ((flags & O_CLOEXEC) == 0) {
    Fault(std::string(path) + " opened without O_CLOEXEC: a child program would inherit it");
  }
  Descriptor descriptor;
  // Numbers are not reused: open, close and open again gives 3, then 4, so a stale 3 is still
  // caught as not open.
  descriptor.fd = nextFd_++;
  // Kept as an index, because a pointer would dangle once nodes_ grows.
  descriptor.node = static_cast<std::size_t>(node - nodes_.data());
  descriptors_.push_back(descriptor);
  return Note(path, kOpen, 0, descriptor.fd);
}

int PpdevDevices::Close(int fd) {
  Descriptor* descriptor = DescriptorOf(fd);
  if (descriptor == nullptr) {
    Fault("close of descriptor " + std::to_string(fd) + ", which is not open");
    return Note("", kClose, 0, -EBADF);
  }
  // The name is taken before the erase, after which `descriptor` no longer points at the closed
  // entry.
  const std::string device = nodes_[descriptor->node].path;
  if (descriptor->claimed) {
    Fault(device + " closed while still claimed");  // the kernel releases it
  }
  descriptors_.erase(descriptors_.begin() + (descriptor - descriptors_.data()));
  return Note(device, kClose, 0, 0);
}

int PpdevDevices::Ioctl(int fd, unsigned long request, void* argument) {
  Descriptor* descriptor = DescriptorOf(fd);
  if (descriptor == nullptr) {
    Fault(NameOf(request) + " on descriptor " + std::to_string(fd) + ", which is not open");
    return Note("", request, 0, -EBADF);
  }
  Node& node = nodes_[descriptor->node];
  // Injected failures come before the rule checks and any change of state, so such a request
  // touches neither the port nor its argument and adds no fault.
  for (const auto& [failing, error] : node.failures) {
    if (failing == request) {
      return Note(node.path, request, 0, -error);
    }
  }
  switch (request) {
    case PPEXCL:
      // `registered` survives PPRELEASE, so PPEXCL is refused after a release too, until the
      // device is closed and opened afresh.
      if (descriptor->registered) {
        Fault(node.path + ": PPEXCL after the claim has no effect");
        return Note(node.path, request, 0, -EINVAL);
      }
      descriptor->exclusive = true;
      return Note(node.path, request, 0, 0);
    case PPCLAIM:
      if (descriptor->claimed) {
        Fault(node.path + ": PPCLAIM of a port already claimed");
        return Note(node.path, request, 0, -EINVAL);
      }
      if (!descriptor->exclusive) {
        Fault(node.path + ": claimed without PPEXCL, so other drivers may share the port");
      }
      if (descriptor->exclusive && node.heldElsewhere) {
        return Note(node.path, request, 0, -ENXIO);
      }
      // One exclusive user on either side is enough to refuse the claim. The test is on
      // `registered`, not `claimed`: if descriptor 3 claimed exclusively and then released, a
      // claim by 4 still gets ENXIO until 3 is closed.
      for (const Descriptor& other : descriptors_) {
        if (&other != descriptor && other.node == descriptor->node && other.registered &&
            (other.exclusive || descriptor->exclusive)) {
          return Note(node.path, request, 0, -ENXIO);
        }
      }
      descriptor->registered = true;
      descriptor->claimed = true;
      // Copy and port are set together, because later control requests build on the copy without
      // reading the register back.
      node.control = kFreshControl;
      pc_.Out(static_cast<std::uint16_t>(node.base + 2), node.control);
      return Note(node.path, request, 0, 0);
    case PPRELEASE:
      if (!descriptor->claimed) {
        Fault(node.path + ": PPRELEASE of a port not claimed");
        return Note(node.path, request, 0, -EINVAL);
      }
      // Only the claim ends here; the descriptor stays registered and the control register keeps
      // its value.
      descriptor->claimed = false;
      return Note(node.path, request, 0, 0);
    default:
      return Register(*descriptor, node, request, argument);
  }
}

int PpdevDevices::Register(Descriptor& descriptor, Node& node, unsigned long request,
                           void* argument) {
  const bool known = request == PPWDATA || request == PPRDATA || request == PPRSTATUS ||
                     request == PPWCONTROL || request == PPRCONTROL || request == PPDATADIR;
  // Tested before the claim, so an unknown request gets ENOTTY even on an unclaimed descriptor.
  // Both refusals return before `argument` is read.
  if (!known) {
    Fault(node.path + ": request " + NameOf(request) + " is none of the register requests");
    return Note(node.path, request, 0, -ENOTTY);
  }
  if (!descriptor.claimed) {
    Fault(node.path + ": " + NameOf(request) + " before the port was claimed");
    return Note(node.path, request, 0, -EINVAL);
  }
  auto* byte = static_cast<unsigned char*>(argument);
  const auto base = node.base;
  switch (request) {
    case PPWDATA:
      pc_.Out(base, *byte);
      return Note(node.path, request, *byte, 0);
    case PPRDATA:
      *byte = pc_.In(base);
      return Note(node.path, request, *byte, 0);
    case PPRSTATUS:
      *byte = pc_.In(static_cast<std::uint16_t>(base + 1));
      return Note(node.path, request, *byte, 0);
    case PPWCONTROL:
      if ((*byte & ~kControlLines) != 0) {
        // The port driver sets bits 0 to 3 only, and turns bit 5 into a
        // change of direction with a complaint in the kernel's log.
        Fault(node.path + ": PPWCONTROL with bits beyond the four control lines");
      }
      // Only the low four bits are replaced, so the direction survives: a copy of 0x2C and a byte
      // of 0x05 give 0x25.
      node.control =
          static_cast<std::uint8_t>((node.control & ~kControlLines) | (*byte & kControlLines));
      // Bit 5 can be set this way but not cleared: a byte of 0x21 turns 0x0C into 0x21, and a
      // following 0x01 leaves 0x21. Clearing it takes PPDATADIR or a new claim.
      if ((*byte & kDirection) != 0) {
        node.control |= kDirection;
      }
      pc_.Out(static_cast<std::uint16_t>(base + 2), node.control);
      return Note(node.path, request, *byte, 0);
    // Answered without a port access, and with the direction bit masked off: a copy of 0x2C reads
    // as 0x0C.
    case PPRCONTROL:
      *byte = node.control & kControlLines;
      return Note(node.path, request, *byte, 0);
    default: {  // PPDATADIR
      // This argument is an int, unlike the single byte of the other requests; read as a byte, a
      // value such as 256 would look like 0 on a little-endian machine.
      const int direction = *static_cast<int*>(argument);
      node.control = static_cast<std::uint8_t>(direction != 0 ? node.control | kDirection
                                                              : node.control & ~kDirection);
      pc_.Out(static_cast<std::uint16_t>(base + 2), node.control);
      return Note(node.path, request, direction, 0);
    }
  }
}

int PpdevDevices::OpenCount() const { return static_cast<int>(descriptors_.size()); }

int PpdevDevices::ClaimedCount() const {
  return static_cast<int>(std::count_if(descriptors_.begin(), descriptors_.end(),
                                        [](const Descriptor& d) { return d.claimed; }));
}

// Also names requests that Register refuses, so that its faults are readable; a number outside the
// table comes back in decimal, as in "request 5".
std::string PpdevDevices::NameOf(unsigned long request) {
  struct Name {
    unsigned long request;
    const char* name;
  };
  static constexpr Name kNames[] = {{kOpen, "open"},
                                    {kClose, "close"},
                                    {PPEXCL, "PPEXCL"},
                                    {PPCLAIM, "PPCLAIM"},
                                    {PPRELEASE, "PPRELEASE"},
                                    {PPWDATA, "PPWDATA"},
                                    {PPRDATA, "PPRDATA"},
                                    {PPRSTATUS, "PPRSTATUS"},
                                    {PPWCONTROL, "PPWCONTROL"},
                                    {PPRCONTROL, "PPRCONTROL"},
                                    {PPDATADIR, "PPDATADIR"},
                                    {PPFCONTROL, "PPFCONTROL"},
                                    {PPSETMODE, "PPSETMODE"},
                                    {PPYIELD, "PPYIELD"},
                                    {PPNEGOT, "PPNEGOT"}};
  for (const Name& name : kNames) {
    if (name.request == request) {
      return name.name;
    }
  }
  return "request " + std::to_string(request);
}

}  // namespace corva::sim
