// corva/connect.h - one way for every program to open a camera: the
// simulated camera on the bench, or a real camera on a parallel port.
//
//   corva::ConnectionOptions where;
//   where.port = "/dev/parport0";             // unset: the simulated Corva-B
//   corva::OpenedConnection opened = corva::Connect(where);
//   if (!opened.connection) { std::fprintf(stderr, "%s\n", opened.error.c_str()); return 1; }
//   corva::Camera& camera = opened.connection->camera();
//
// The connection owns what the camera needs (the bench, or the machine on
// the port) and keeps it in use by the driver for as long as it lives; its
// destructor ends the camera and puts the previous machine back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "corva/camera.h"
#include "corva/direct_port_machine.h"
#include "corva/parallel_port_machine.h"
#include "corva/port_access.h"
#include "corva/sim/bench_camera.h"

namespace corva {

struct ConnectionOptions {
  // A real camera on this parallel port (its device, such as /dev/parport0,
  // or its base address, such as 0x378), reached as `portAccess` says.
  std::optional<std::string> port;
  PortAccess portAccess = PortAccess::kAuto;
  // Else the simulated camera: its kind, scene, time and faults.
  sim::BenchCameraOptions simulated;

  // What the port's machine stands on (nullptr: the real system) and the
  // camera's clock there (nullptr: the wall clock): for tests.
  const DirectPortSetup* directSetup = nullptr;
  const ParallelPortSetup* ppdevSetup = nullptr;
  std::shared_ptr<CameraClock> portClock;
};

class CameraConnection {
 public:
  virtual ~CameraConnection() = default;
  // Links the camera layer to the camera; the driver's error otherwise.
  virtual std::error_code Link() = 0;
  virtual bool linked() const = 0;
  // Where the link goes.
  virtual CameraPort port() const = 0;
  // After a successful Link.
  virtual Camera& camera() = 0;
  // What the connection reaches, in words: "a simulated Corva-B (virtual
  // time)", "the camera on /dev/parport0 (0x378, ppdev)".
  virtual std::string Describe() const = 0;
  // For a camera on a port: what went wrong on the way to the hardware that
  // no driver result code says (empty when nothing did).
  virtual std::string PortDiagnostics() const { return {}; }
  // The simulated camera's bench and head; nullptr for a camera on a port.
  virtual sim::BenchCamera* simulated() { return nullptr; }
};

struct OpenedConnection {
  std::unique_ptr<CameraConnection> connection;
  std::string error;   // why there is none: the cause and the remedy
  std::string report;  // for a port once opened: how it is reached, and why so
};

// Opens what `options` describe and puts it in use, without linking.
OpenedConnection OpenConnection(const ConnectionOptions& options);
// Opens and links.
OpenedConnection Connect(const ConnectionOptions& options);

}  // namespace corva
