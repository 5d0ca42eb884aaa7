/*
 * Opens either a simulated camera or one on a parallel port behind the same interface.
 * OpenConnection chooses by whether a port is given and builds the connection; Connect also links
 * it and turns a failed link into an error text. Each connection owns all that its camera stands
 * on, so destroying it takes everything down in order.
 */
#include "corva/connect.h"

#include <cstdio>
#include <utility>

namespace corva {
namespace {

class SimulatedConnection final : public CameraConnection {
 public:
  explicit SimulatedConnection(const sim::BenchCameraOptions& options)
      : bench_(options),
        kind_(KindName(static_cast<CameraKind>(options.kind))),
        time_(options.wallClock ? "wall clock"
              : options.paced   ? "paced"
                                : "virtual time") {}

  std::error_code Link() override { return bench_.Link(); }
  bool linked() const override { return bench_.linked(); }
  CameraPort port() const override { return bench_.port(); }
  Camera& camera() override { return bench_.camera(); }
  std::string Describe() const override { return "a simulated " + kind_ + " (" + time_ + ")"; }
  sim::BenchCamera* simulated() override { return &bench_; }

 private:
  sim::BenchCamera bench_;
  std::string kind_;
  std::string time_;
};

// The order of the members matters: they are destroyed from last to first, so the machine is taken
// out of use before it is deleted.
class PortConnection final : public CameraConnection {
 public:
  PortConnection(std::unique_ptr<PortMachine> machine, std::string port,
                 std::shared_ptr<CameraClock> clock)
      : machine_(std::move(machine)),
        inUse_(*machine_),
        port_(std::move(port)),
        clock_(clock ? std::move(clock) : WallClock()) {}
  // The camera is ended here, under the driver's lock, while the machine is still the one in use.
  ~PortConnection() override {
    DriverLock lock;
    camera_.reset();
  }
  PortConnection(const PortConnection&) = delete;
  PortConnection& operator=(const PortConnection&) = delete;

  std::error_code Link() override {
    Result<Camera> linked = Camera::Link(port(), clock_);
    if (!linked) return linked.error();
    // Linking again replaces the camera, so references from camera() do not outlast a second Link.
    camera_.emplace(std::move(*linked));
    return {};
  }
  bool linked() const override { return camera_.has_value(); }
  CameraPort port() const override { return CameraPort::Base(machine_->Base(0)); }
  // Valid only once Link has succeeded; before that the optional is empty.
  Camera& camera() override { return *camera_; }
  std::string Describe() const override {
    char base[8];
    std::snprintf(base, sizeof base, "0x%X", machine_->Base(0));
    return "the camera on " + port_ + " (" + base + ", " + PortAccessName(machine_->Access()) + ")";
  }
  std::string PortDiagnostics() const override { return machine_->Diagnostics(); }

 private:
  std::unique_ptr<PortMachine> machine_;
  MachineInUse inUse_;  // ends after the camera, before the machine
  std::string port_;
  std::shared_ptr<CameraClock> clock_;
  std::optional<Camera> camera_;
};

}  // namespace

OpenedConnection OpenConnection(const ConnectionOptions& options) {
  OpenedConnection opened;
  if (!options.port) {
    opened.connection = std::make_unique<SimulatedConnection>(options.simulated);
    return opened;
  }
  std::unique_ptr<PortMachine> machine =
      OpenPortMachine({*options.port}, options.portAccess, opened.error, opened.report,
                      options.directSetup, options.ppdevSetup);
  // Without a machine the connection stays null, which is how callers recognise the failure.
  if (machine) {
    opened.connection =
        std::make_unique<PortConnection>(std::move(machine), *options.port, options.portClock);
  }
  return opened;
}

OpenedConnection Connect(const ConnectionOptions& options) {
  OpenedConnection opened = OpenConnection(options);
  if (!opened.connection) return opened;
  if (std::error_code e = opened.connection->Link()) {
    // Read before the reset below, because the diagnostics come from the machine, which goes with
    // the connection. The result has the form "message (diagnostics)", or the message alone when
    // there are none.
    std::string diagnostics = opened.connection->PortDiagnostics();
    opened.error = e.message() + (diagnostics.empty() ? "" : " (" + diagnostics + ")");
    opened.connection.reset();
  }
  return opened;
}

}  // namespace corva
