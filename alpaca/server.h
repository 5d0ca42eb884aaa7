// corva-alpaca's network side: the HTTP server of the Alpaca Device and
// Management APIs over Boost.Beast, and the UDP discovery responder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "camera_device.h"

namespace corva::alpaca {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 11111;  // 0: any free port
  bool discovery = true;
  std::uint16_t discoveryPort = 32227;
  std::size_t largestBody = 1 << 20;  // of a request
  // The setup pages' camera and settings file; without a camera, no pages.
  Hardware* hardware = nullptr;
  std::string settingsPath;
};

class Server {
 public:
  Server(ServerOptions options, std::vector<std::unique_ptr<CameraDevice>> devices);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves on threads of its own; the failure in words.
  std::string Start();
  void Stop();
  std::uint16_t port() const { return port_; }
  std::uint16_t discoveryPort() const { return discoveryPort_; }

  // Whether a request that names this host in its Host header is served.
  // On the loopback address alone, a name other than the loopback's is a
  // web page of another site that got its name pointed here (DNS
  // rebinding), and is refused.
  bool ServesHost(std::string_view host) const;

  // One request, as the HTTP side hands it over (for the tests as well).
  struct Reply {
    int status = 200;
    std::string contentType;
    std::string body;
  };
  Reply Handle(const std::string& method, const std::string& target, const std::string& body,
               const std::string& contentType, bool acceptsImageBytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::uint16_t discoveryPort_ = 0;
};

}  // namespace corva::alpaca
