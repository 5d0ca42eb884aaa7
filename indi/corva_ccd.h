// indi_corva_ccd: a Corva camera as an INDI CCD.
//
// The imaging CCD is the primary chip; on the dual-CCD kinds the tracking CCD
// is the guide head, which exposes and reads while the primary integrates.
// The four relays guide through TELESCOPE_TIMED_GUIDE_NS and _WE.
//
// Threads: the INDI event loop owns every property and never waits for the
// camera. Each CCD has a worker that starts, ends, reads out and aborts its
// exposures in order; a third worker runs everything else (relays, cooling,
// fan and LED). The camera layer interleaves their commands line by line, so
// a guide pulse or an abort during a full-frame readout takes effect after
// the line being read. Results come back to the loop through a LoopBridge.
#pragma once

#include <indiccd.h>
#include <inditimer.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corva/camera.h"
#include "corva/connect.h"
#include "loop_bridge.h"

namespace corva::indi {

class CorvaCcd final : public INDI::CCD {
 public:
  CorvaCcd();
  ~CorvaCcd() override;

  const char* getDefaultName() override;
  bool initProperties() override;
  bool updateProperties() override;
  void ISGetProperties(const char* dev) override;
  bool ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                   int n) override;
  bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                   int n) override;
  bool ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) override;

 protected:
  bool Connect() override;
  bool Disconnect() override;
  void TimerHit() override;

  bool StartExposure(float duration) override;
  bool AbortExposure() override;
  bool StartGuideExposure(float duration) override;
  bool AbortGuideExposure() override;
  bool UpdateCCDFrame(int x, int y, int w, int h) override;
  bool UpdateCCDBin(int hor, int ver) override;
  bool UpdateGuiderFrame(int x, int y, int w, int h) override;
  bool UpdateGuiderBin(int hor, int ver) override;
  int SetTemperature(double temperature) override;

  IPState GuideNorth(uint32_t ms) override;
  IPState GuideSouth(uint32_t ms) override;
  IPState GuideEast(uint32_t ms) override;
  IPState GuideWest(uint32_t ms) override;

  void GuideComplete(INDI_EQ_AXIS axis) override;
  void addFITSKeywords(INDI::CCDChip* chip) override;
  void UploadComplete(INDI::CCDChip* chip) override;
  bool saveConfigItems(FILE* fp) override;

 private:
  // How far a readout has come, shared by its worker and the loop.
  struct ReadoutLines {
    std::atomic<int> done{0};
    std::atomic<int> all{0};
    std::atomic<int> abortedAfter{-1};  // lines done when the abort came
  };

  // What the FITS header of a delivered image says.
  struct Delivered {
    ImageMetadata metadata;
    Window window;
  };

  // One CCD's exposures. Loop-side fields are touched on the loop only.
  struct Exposure {
    Ccd ccd = Ccd::kImaging;
    INDI::CCDChip* chip = nullptr;
    const char* exposureProperty = "";
    const char* frameProperty = "";
    const char* binningProperty = "";
    // loop side
    bool active = false;   // from the start until the image is delivered or given up
    bool waiting = false;  // integrating: the countdown runs
    std::uint64_t generation = 0;
    double seconds = 0;
    std::chrono::steady_clock::time_point end{};
    INDI::Timer endTimer;
    int mode = 0;         // readout mode of the next exposure
    int rowsPerLine = 1;  // for the modes whose rows per line are chosen
    // Of the image in the chip's buffer; under headerLock_, since the base
    // class writes the FITS header on a thread of its own.
    std::optional<Delivered> delivered;
    // shared with the worker: set to stop a readout between two lines
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ReadoutLines> lines;  // of the readout under way
    std::unique_ptr<Worker> worker;
  };

  // The loop side of guiding: which axes are Busy.
  struct GuideRequest {
    GuideDirection direction;
    std::uint32_t ms;
  };

  void DefineConnectionProperties();
  void StopCamera();
  static void GuardConfigurationFile();
  void SetChipParams();
  void DefineCameraProperties();
  void DeleteCameraProperties();
  void BuildReadoutModes();
  void ApplyCalibration();
  void UpdateCoolerCapability();
  void SetCapability(std::uint32_t caps);
  std::shared_ptr<const TemperatureCalibration> MakeCalibration() const;

  bool Start(Exposure& e, double seconds);
  void Abort(Exposure& e);
  void ExposureStarted(Exposure& e, std::uint64_t generation, std::error_code error);
  void ReadOutNow(Exposure& e, std::uint64_t generation);
  void Deliver(Exposure& e, std::uint64_t generation, Result<Image> image);
  void Fail(Exposure& e, const std::string& message);
  void Countdown();
  ReadoutRequest RequestFor(const Exposure& e) const;

  // Checks a client's new values before the base class applies them: on a
  // bad one the property goes to Alert with a message naming the limit and
  // nothing changes. True when the values were refused.
  bool RefuseFrame(Exposure& e, double values[], char* names[], int n);
  bool RefuseBinning(Exposure& e, double values[], char* names[], int n);
  bool RefuseGuide(const char* name, double values[], int n);
  bool NewWiring(const char* name, double values[], char* names[], int n);
  std::optional<std::string> RefuseCalibration(const INDI::PropertyNumber& p, double values[],
                                               char* names[], int n);
  void Refuse(const char* property, const std::string& message);
  // The readout mode that bins hor x ver on `ccd`, and its rows per line.
  std::optional<std::pair<int, int>> ModeFor(Ccd ccd, int hor, int ver) const;
  std::string BinningsOffered(Ccd ccd) const;

  IPState Guide(GuideDirection direction, std::uint32_t ms);
  void PollGuide();
  void PollCooling();
  void ShowCooling(const CoolingStatus& status, std::uint64_t asked);
  void Control(std::function<void(Camera&)> job);

  Camera& camera() { return source_->camera(); }
  const CcdDescription* Describe(Ccd ccd) const;

  LoopBridge loop_;
  const std::thread::id loopThread_ = std::this_thread::get_id();  // made on the loop
  std::mutex headerLock_;
  std::unique_ptr<CameraConnection> source_;
  Identity identity_;
  std::shared_ptr<const TemperatureCalibration> calibration_;
  Exposure primary_;
  Exposure guider_;
  std::unique_ptr<Worker> control_;
  INDI::Timer countdown_;

  // Guiding, on the control worker: when each relay's pulse ends on the
  // camera's clock, and which axes still wait for theirs.
  std::array<double, 4> guideEnd_{};
  std::array<bool, 2> axisBusy_{};
  bool guidePolling_ = false;
  bool configLoaded_ = false;
  std::uint64_t coolerAsked_ = 0;  // cooler requests of clients, loop side

  INDI::PropertySwitch kindSP_{4};
  INDI::PropertyText portTP_{1};
  INDI::PropertySwitch portAccessSP_{3};  // auto, direct, ppdev
  INDI::PropertySwitch calibrationSP_{3};
  INDI::PropertyNumber thermistorNP_{4};
  INDI::PropertyNumber linearNP_{2};
  INDI::PropertySwitch readoutModeSP_{0};
  INDI::PropertySwitch fanSP_{2};
  INDI::PropertySwitch ledSP_{2};
  INDI::PropertySwitch coolerSP_{2};
  INDI::PropertyNumber coolerPowerNP_{1};
  INDI::PropertyNumber coolingRawNP_{3};
  INDI::PropertyNumber rawSetpointNP_{1};
  INDI::PropertyNumber relayMapNP_{4};
  // The simulated camera's mount (sim::MountOptions), taken at the connect.
  INDI::PropertyNumber mountNP_{10};
  sim::MountOptions MountOf() const;
  INDI::PropertyNumber shutterCodesNP_{4};
};

}  // namespace corva::indi
