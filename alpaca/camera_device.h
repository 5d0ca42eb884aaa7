// One Alpaca camera device on one CCD of the camera: camera 0 the imaging
// CCD, camera 1 the tracking CCD of a dual-CCD camera. Both share the one
// connection to the camera, opened by the first to connect and closed when
// the last disconnects; each runs its exposures on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corva/camera.h"
#include "protocol.h"
#include "settings.h"

namespace corva::alpaca {

// A camera opened and linked, for as long as it lives.
class OpenCamera {
 public:
  virtual ~OpenCamera() = default;
  virtual Camera& camera() = 0;
};

// Opens and links the camera the settings name (the simulated one at the
// pace of the wall clock, or a real one on its port); null with the reason
// in `error`. Each platform has its own.
std::unique_ptr<OpenCamera> OpenCameraOf(const Settings& settings, std::string& error);

// The camera behind the devices, and the settings it is opened with.
class Hardware {
 public:
  using Opener = std::function<std::unique_ptr<OpenCamera>(const Settings&, std::string&)>;
  explicit Hardware(Settings settings, Opener open = OpenCameraOf);
  Settings settings() const;
  // New settings: the calibration, relays and shutter codes at once, the
  // connection when the camera is next opened. The failure in words.
  std::string Configure(const Settings& settings);
  // With a temperature calibration the camera's cooling is offered in °C.
  std::shared_ptr<const TemperatureCalibration> calibration() const;
  // Opens and links the camera for one more user; the failure in words.
  std::string Acquire();
  void Release();
  std::shared_ptr<Camera> camera();  // while acquired; it stays while held
  bool open() const;

 private:
  void Apply();  // the settings that need no new connection, to the open camera

  mutable std::mutex mutex_;
  Settings settings_;
  Opener open_;
  std::shared_ptr<const TemperatureCalibration> calibration_;
  std::shared_ptr<OpenCamera> opened_;
  int users_ = 0;
};

class CameraDevice {
 public:
  CameraDevice(Hardware& hardware, int number, corva::Ccd ccd, std::string uniqueId);
  ~CameraDevice();

  int number() const { return number_; }
  corva::Ccd ccd() const { return ccd_; }
  std::string Name() const;
  const std::string& uniqueId() const { return uniqueId_; }

  // The member `member` (lower case) with its parameters; `imageBytes` when
  // the client accepts application/imagebytes.
  Answer Handle(bool put, const std::string& member, const Parameters& p, bool imageBytes);

 private:
  enum State : int {
    kIdle = 0,
    kWaiting = 1,
    kExposing = 2,
    kReading = 3,
    kDownload = 4,
    kError = 5
  };

  Answer Get(const std::string& member, bool imageBytes);
  Answer Put(const std::string& member, const Parameters& p);
  Answer StartExposure(double seconds, bool light);
  Answer SetConnected(bool want);
  Answer NotConnected() const;  // with mutex_ held
  // The cooling members, with a calibration on camera 0; nullopt for any
  // other member.
  std::optional<Answer> Cooling(bool put, const std::string& member, const Parameters& p);
  void Expose(ExposureRequest request, ReadoutRequest readout);
  void Finish();
  const CcdDescription* Description() const;
  std::shared_ptr<Camera> camera() { return hardware_.camera(); }

  Hardware& hardware_;
  const int number_;
  const corva::Ccd ccd_;
  const std::string uniqueId_;

  std::mutex mutex_;
  bool connected_ = false;
  std::optional<CcdDescription> description_;
  int readoutMode_ = 0;  // of the groups ReadoutModes names
  int binX_ = 1;
  int binY_ = 1;
  int startX_ = 0;
  int startY_ = 0;
  int numX_ = 0;
  int numY_ = 0;
  std::atomic<int> state_{kIdle};
  std::atomic<double> percent_{0};
  std::atomic<bool> abort_{false};
  std::atomic<bool> stop_{false};
  bool imageReady_ = false;
  std::shared_ptr<const std::vector<std::uint16_t>> pixels_;
  int width_ = 0;
  int height_ = 0;
  std::optional<double> lastDuration_;
  std::optional<std::chrono::system_clock::time_point> lastStart_;
  std::string failure_;
  double setpointCelsius_ = -10;  // what CoolerOn regulates to
  bool coolerOn_ = false;
  std::thread worker_;
  // Interface 4's Connect and Disconnect run here.
  std::mutex connectorMutex_;
  std::atomic<bool> connecting_{false};
  std::string connectFailure_;  // of the last of them
  std::thread connector_;
};

}  // namespace corva::alpaca
