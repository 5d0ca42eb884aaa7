// What the INDI suite's probe and the INDI benchmark do alike as clients:
// the library's socket to the server without Nagle's algorithm, and numbers
// sent from a copy of the property of the client's own.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <indiproperty.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

namespace corva::indi_client {

// The client library writes a request in several small pieces: with Nagle's
// algorithm on, the server sees the last of them only on a delayed
// acknowledgement, tens of milliseconds late. Interactive clients switch it
// off; the library gives no handle on its socket, so it is found among the
// process's own descriptors as the one connected to the server's port.
// Returns that socket, or -1.
inline int NoDelayTo(int port) {
  int found = -1;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return found;
  while (const dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    found = fd;
  }
  closedir(fds);
  return found;
}

// A number vector to send, copied from the client's view of it. The
// library's thread rewrites that view whenever the driver updates the
// property, and a regular update (a temperature, an exposure's countdown)
// arriving between the assignment and the send would replace the value
// sent; the copy is the client's alone.
class NumbersToSend {
 public:
  explicit NumbersToSend(const INumberVectorProperty& view)
      : vector_(view), numbers_(view.np, view.np + view.nnp) {
    vector_.np = numbers_.data();
  }
  NumbersToSend(const NumbersToSend&) = delete;
  NumbersToSend& operator=(const NumbersToSend&) = delete;

  // False when the vector has no such element.
  bool Set(const char* element, double value) {
    INumber* number = IUFindNumber(&vector_, element);
    if (number == nullptr) return false;
    number->value = value;
    return true;
  }
  INDI::Property Property() { return INDI::Property(&vector_); }

 private:
  INumberVectorProperty vector_;
  std::vector<INumber> numbers_;
};

}  // namespace corva::indi_client
