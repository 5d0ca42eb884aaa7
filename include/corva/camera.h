// corva/camera.h - the CorvaA32 camera layer: one C++ interface to a linked
// camera and to the telescope accessory, above the driver's C entry points.
//
// Linking. The layer is the library CorvaA32::camera (CMake) or corva-camera
// (pkg-config). It calls the driver through corvaa32.h only, so the same
// code runs against the Linux driver (libcorvaa32.so) and against either
// CorvaA32.dll on Windows; it brings the driver with it in the installed
// package. A simulated camera comes from the bench library CorvaA32::sim
// (corva/sim/bench_camera.h), never from this header.
//
//   auto camera = corva::Camera::Link(corva::CameraPort::Selector(2));
//   if (!camera) { std::puts(camera.error().message().c_str()); return 1; }
//   corva::Result<corva::Image> image =
//       camera->Capture(corva::Ccd::kImaging, corva::ExposureRequest::Of(5.0), {});
//
// What the layer knows so that its callers need not: the readout mode word
// and its rows per line, the shutter code and the 0.11 s it takes off the
// time a dual-CCD camera exposes, the pedestal of 100 that every
// offset-corrected pixel carries and the bias the others sit at (measured at
// every start), which kinds have a tracking CCD, the
// four-decimal-digit words of gains and pixel sizes, the relay and pulse
// units, the status words and the result codes.
//
// Errors. Every call that talks to the camera reports failure as a
// std::error_code: a driver result code in DriverCategory() (the value is
// the code, message() names it and says what to do), or one of the layer's
// own conditions in CameraCategory() (Errc). No call swallows a failure.
//
// Threads. The driver runs one camera command at a time per process and
// answers ResBusy to a command that arrives while another runs. The layer
// takes one process-wide turn (DriverLock) around every driver command it
// issues, and never holds it while it waits for time to pass: a readout holds
// it for one line at a time, an exposure or relay wait only while it asks for
// the status. Between two readout lines every thread waiting for the lock,
// whatever call it is in, gets it first. So any number of threads may use one
// Camera and one Telescope at once: a guide pulse from one thread and a
// readout from another interleave line by line instead of failing. Each call is atomic with respect
// to the driver, not with respect to the other calls: two threads that start and read the same CCD
// must agree among themselves who does what.
//
// One camera per process. The driver holds one camera link for the whole
// process; linking a second Camera moves that link, and the first Camera's
// calls then go to the new camera's port. Keep one Camera per process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "corva/camera_units.h"

namespace corva {

// ---- Errors -----------------------------------------------------------------

// The driver's result codes (ResOk, ResNoCamera, ... of corvaa32.h) as error
// codes: value() is the code, message() is "ResBusy: another camera command
// is running in this program: wait for it to finish."
const std::error_category& DriverCategory();
std::error_code DriverError(int resultCode);  // empty for ResOk (0)

// "ResBusy" for 22; "unknown result code" for numbers the driver does not use.
std::string_view ResultName(int resultCode);
// One sentence on what to check or try next.
std::string_view ResultAdvice(int resultCode);

// Conditions the layer itself finds, before or after the driver's commands.
enum class Errc {
  kNoSuchCcd = 1,      // the camera has no such CCD (a tracking CCD on a single-CCD camera)
  kNoSuchMode,         // the CCD offers no such readout mode, or it gives no image
  kBadRowsPerLine,     // rows per line outside 1 to 255, or given for a mode that takes none
  kWindowOutside,      // the window does not fit the image of the readout mode
  kDarkMismatch,       // the dark frame's binning or extent does not match the window
  kExposureTooLong,    // longer than the CCD's exposure timer holds
  kValueOutOfRange,    // any other argument outside what the camera accepts
  kNotExposing,        // the CCD stopped exposing without completing
  kExposureStalled,    // the CCD still exposes well after its time ran out
  kRelaysStalled,      // a relay still runs well after its time ran out
  kCancelled,          // the caller's progress callback asked to stop
  kNoCalibration,      // degrees Celsius asked for without a TemperatureCalibration
  kNotLinked,          // the object was moved from, or never linked
  kReplyLengthNeeded,  // a telescope command of any reply length needs the length it expects
  kAlreadyLinked,      // another Camera of this process is linked: the driver serves one
  kNoCause,            // a Result was made from an empty error code: a fault in the program
  // The guider's (corva/guider.h):
  kNoGuideStar,             // no bright, unsaturated, isolated star away from the edges
  kStarLost,                // the guide star is gone from its box
  kGuideMotionTooSmall,     // calibration pulses moved the star too little
  kGuideAxesNotOrthogonal,  // the two axes the calibration found are far from square
  kNotCalibrated,           // guiding asked for before a calibration
  kNotSettled,              // the star did not settle in the time given
};
const std::error_category& CameraCategory();
std::error_code make_error_code(Errc e);

}  // namespace corva

template <>
struct std::is_error_code_enum<corva::Errc> : std::true_type {};

namespace corva {

// A value or the reason there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like std::expected
  Result(std::error_code error) : error_(error) {
    if (!error_) error_ = make_error_code(Errc::kNoCause);  // a failure must say why
  }
  Result(Errc e) : Result(make_error_code(e)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  std::error_code error() const { return error_; }

  // Throws std::system_error when there is no value.
  T& value() & { return Checked(), *value_; }
  const T& value() const& { return Checked(), *value_; }
  T&& value() && { return Checked(), std::move(*value_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void Checked() const {
    if (!value_) throw std::system_error(error_);
  }
  std::optional<T> value_;
  std::error_code error_;
};

// The driver's turn: every driver command the layer issues runs while its
// thread holds it, and code that works on the machine behind the driver from
// another thread (the simulated bench's clock, for one) holds it too. Turns
// are taken first come, first served, and a thread that holds the turn may
// take it again (it counts). A readout takes it for one line at a time, so
// between two lines every thread that asked in the meantime has its turn
// first; to run a short group of calls as one unit (a guide pulse: the
// clock, then the relays), hold a DriverLock around the group: it goes in
// between two lines, whole.
class DriverLock {
 public:
  DriverLock();
  ~DriverLock();
  DriverLock(const DriverLock&) = delete;
  DriverLock& operator=(const DriverLock&) = delete;
};
// How many turns of the driver threads other than the caller have taken so
// far: a thread that waits can tell from it whether others are at work on
// the camera.
std::uint64_t DriverTurnsOfOthers();

// Puts `machine` in use by the driver (corva::UseMachine) for as long as it
// lives, and the machine in use before back when it ends, both in the
// driver's turn. End every Camera on the machine first.
class Machine;
class MachineInUse {
 public:
  explicit MachineInUse(Machine& machine);
  ~MachineInUse();
  MachineInUse(const MachineInUse&) = delete;
  MachineInUse& operator=(const MachineInUse&) = delete;

 private:
  Machine* previous_;
};

// ---- The camera's clock ------------------------------------------------------

// The clock the camera times its exposures and relays by, and the way to let
// time pass on it. A real camera runs on the wall clock; a simulated one on
// the bench's virtual clock, where Pause advances time at once.
class CameraClock {
 public:
  virtual ~CameraClock() = default;
  // The time since an arbitrary start; never goes back.
  virtual Seconds Now() = 0;
  // Lets `span` pass. Called without the driver's turn (DriverLock) held.
  virtual void Pause(Seconds span) = 0;
};
// The steady clock of the host, and a sleep.
std::shared_ptr<CameraClock> WallClock();

// ---- Identity ----------------------------------------------------------------

enum class CameraKind : int {
  kCorvaA = 4,  // dual CCD
  kCorvaB = 5,  // dual CCD
  kLumio = 6,   // single CCD
  kCorvaP = 8,  // single CCD
};
// The one table of the kinds above the driver: what each is called where.
struct KindNames {
  CameraKind kind;
  std::string_view name;      // "Corva-B"
  std::string_view letter;    // "B"
  std::string_view word;      // "corva-b", as command lines take it
  std::string_view constant;  // "KindCorvaB", as corvaa32.h names it
  std::string_view element;   // "CORVA_B", as INDI switches name it
  bool dualCcd;               // with a tracking CCD beside the imaging CCD
  // How the driver combines the samples of a single-CCD camera: the
  // pedestal taken off their sum once (Corva-P), their biases added as
  // they come (Lumio).
  bool pedestalOnSum;
  bool biasesAdded;
};
// The four kinds the driver supports, in the order of their numbers.
std::span<const KindNames> Kinds();
// The names of a kind the driver supports; null for any other value.
const KindNames* FindKind(CameraKind kind);
// "Corva-A", "Corva-B", "Lumio", "Corva-P"; "kind N" for any other value.
std::string KindName(CameraKind kind);
// The dual-CCD kinds: all but Lumio and Corva-P (a kind the driver does not
// know included), as the driver treats them.
bool HasTrackingCcd(CameraKind kind);

enum class Ccd : int {
  kImaging = 0,   // the imaging CCD, or the only CCD of a single-CCD camera
  kTracking = 1,  // the tracking CCD of a dual-CCD camera
};
// "imaging", "tracking"
std::string_view CcdName(Ccd ccd);

// One readout mode of a CCD, decoded.
struct ReadoutMode {
  int mode = 0;                    // the number a ReadoutRequest names
  int width = 0;                   // binned pixels per line
  int height = 0;                  // lines of the image; 0 where the caller picks the rows per line
  int xBinning = 1;                // pixels combined across a line
  int yBinning = 1;                // rows combined per line; 0 where the caller picks them
  bool rowsPerLineChosen = false;  // modes 3 to 5 of the imaging CCD of a dual-CCD camera
  int linesSummed = 1;             // lines the driver adds up after digitising (modes 7, 8: 2, 3)
  int samplesCombined = 1;  // samples the driver combines per binned pixel (single CCDs, tracking)
  double pixelWidthMicrons = 0;   // one delivered pixel across
  double pixelHeightMicrons = 0;  // one delivered pixel along the columns (per row picked)
  double gain = 0;                // electrons per ADU
  // The level an empty pixel reads at where the driver corrects the offset
  // (the imaging CCD of the dual-CCD cameras, the Corva-P): 100, the
  // driver's pedestal, once for every line the driver adds up (modes 7 and
  // 8 of the imaging CCD). Unset on the CCDs the driver corrects nothing on
  // (the tracking CCD, the Lumio): their empty pixels sit at the converter's
  // bias, `biasesAdded` times over, which only a measurement tells
  // (ImageMetadata::pedestal).
  std::optional<int> pedestal;
  int biasesAdded = 1;  // the Lumio adds its samples' biases; the tracking CCD averages
  // What a saturated pixel reads (the driver's mark), and the brightest
  // value an unsaturated one can: 0xFFFF above 63000 on most CCDs; the
  // Lumio's single samples and the Corva-P's 12-bit sums mark lower.
  int saturated = 0xFFFF;
  int brightest = 63000;
};

// One CCD of the camera.
struct CcdDescription {
  Ccd ccd = Ccd::kImaging;
  int width = 0;   // active pixels per line, unbinned
  int height = 0;  // active lines, unbinned
  double pixelWidthMicrons = 0;
  double pixelHeightMicrons = 0;
  double gain = 0;  // electrons per ADU
  std::vector<ReadoutMode> modes;
  // The mode binned n by n on the chip (mode n - 1); nullptr if there is none.
  const ReadoutMode* Binned(int n) const;
  const ReadoutMode* Mode(int mode) const;
};

struct Identity {
  CameraKind kind = CameraKind::kCorvaB;
  std::string name;  // as the driver reports it, "Nerith Corva-B Dual CCD Camera"
  std::uint16_t firmwareVersion = 0;
  std::vector<CcdDescription> ccds;  // the imaging CCD, then the tracking CCD if there is one
  bool DualCcd() const { return ccds.size() > 1; }
  const CcdDescription* Find(Ccd ccd) const;
};

// The EEPROM extras of a dual-CCD camera.
struct EepromExtras {
  std::string serialText;  // "-" when the EEPROM could not be read
  int byte4 = 0;
  int byte5 = 0;
  std::array<std::uint16_t, 4> words{};
};

// The two status codes of a single-CCD camera.
struct SensorCodes {
  int sensorCode = 0;
  int modeCode = 0;
};

// ---- Exposure ----------------------------------------------------------------

enum class FrameType { kLight, kDark, kBias, kFlat };
// "Light Frame", "Dark Frame", "Bias Frame", "Flat Field"
std::string_view FrameTypeName(FrameType frame);

struct ExposureRequest {
  Seconds duration{1.0};  // to the nearest 0.01 s; the tracking CCD takes at most 655.35 s
  FrameType frame = FrameType::kLight;
  // The 2-bit shutter code a dual-CCD camera gets with the start. By default
  // the camera's ShutterRule picks it by frame type: light and flat frames 0
  // (the camera's ordinary start, shutter open for the exposure), dark and
  // bias frames 2 (the shutter kept closed). Code 1 makes the camera expose
  // 0.11 s less, which the image's duration then shows.
  std::optional<int> shutterCode;

  static ExposureRequest Of(Seconds duration, FrameType frame = FrameType::kLight) {
    ExposureRequest r;
    r.duration = duration;
    r.frame = frame;
    return r;
  }
};

// The longest exposure the start packet carries: 167772.15 s on the imaging
// CCD, 655.35 s on the tracking CCD. A longer request is kExposureTooLong.
Seconds LongestExposure(Ccd ccd);

enum class ExposureState {
  kIdle,      // nothing started, or ended
  kExposing,  // the camera integrates
  kComplete,  // the camera's time ran out; end it, then read it out
};

struct ExposureProgress {
  ExposureState state = ExposureState::kIdle;
  Seconds elapsed{0};   // on the camera's clock, since the start
  Seconds duration{0};  // what the camera exposes
};

// ---- Readout -----------------------------------------------------------------

// A window of the image in binned pixels of the readout mode. A width or
// height of 0 reaches to the image's edge.
struct Window {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Cooling as the camera reports it.
enum class CoolingMode { kOff = 0, kRegulate = 1, kFixedPower = 2 };
struct CoolingStatus {
  bool regulating = false;           // regulating to the setpoint (not off, not fixed power)
  std::uint16_t setpoint = 0;        // in the camera's 12-bit temperature units
  double powerPercent = 0;           // cooler drive, 0 to 100
  std::uint16_t ccdReading = 0;      // the sensor on the CCD (a higher reading is colder)
  std::uint16_t ambientReading = 0;  // the sensor beside it
  // Only with a TemperatureCalibration; never guessed.
  std::optional<double> ccdCelsius;
  std::optional<double> ambientCelsius;
  std::optional<double> setpointCelsius;
};

struct ImageMetadata {
  std::chrono::system_clock::time_point start{};  // UTC, when the start was sent
  Seconds duration{0};                            // what the camera exposed
  FrameType frame = FrameType::kLight;
  CameraKind kind = CameraKind::kCorvaB;
  std::string cameraName;
  Ccd ccd = Ccd::kImaging;
  int mode = 0;
  int rowsPerLine = 0;  // modes 3 to 5; else 0
  // Every value carries it: value - pedestal is the signal in ADU. The
  // driver's 100 (per line added) where it corrects the offset or a dark
  // was subtracted; else the converter's bias as measured just before the
  // exposure started; unset when it is not known (no start was made
  // through this camera, or the measurement failed).
  std::optional<int> pedestal;
  double gain = 0;               // electrons per ADU
  double pixelWidthMicrons = 0;  // one delivered pixel
  double pixelHeightMicrons = 0;
  bool darkSubtracted = false;
  std::optional<CoolingStatus> cooling;  // read as the readout ended
};

// A moment as FITS headers give it, in UTC to the millisecond:
// "2026-12-25T01:35:46.123".
std::string UtcText(std::chrono::system_clock::time_point t);

// Pixels row by row, the top row (the first line read out) first.
struct Image {
  int width = 0;
  int height = 0;
  int xBinning = 1;
  int yBinning = 1;
  int x = 0;  // origin of the window in binned pixels of the readout mode
  int y = 0;
  std::vector<std::uint16_t> pixels;
  ImageMetadata metadata;

  std::uint16_t& at(int px, int py) {
    return pixels[static_cast<std::size_t>(py) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(px)];
  }
  std::uint16_t at(int px, int py) const {
    return pixels[static_cast<std::size_t>(py) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(px)];
  }
};

// How an image comes off the CCD.
struct ReadoutRequest {
  int mode = 0;  // a mode of the CCD's list
  // If nonzero, picks the mode binned `binning` by `binning` on the chip
  // (mode binning - 1) in place of `mode`.
  int binning = 0;
  int rowsPerLine = 1;           // modes 3 to 5 only: rows binned per line, 1 to 255
  std::optional<Window> window;  // the whole image when absent
  // Subtracted line by line as the image is read (the driver adds the
  // pedestal back). Same binning as the readout; it must cover the window
  // (its x, y place it). Not kept past the call.
  const Image* dark = nullptr;
  // Called with (0, lines in all) once the lines above the window are
  // discarded, then after every line with (lines done, lines in all);
  // returning false stops the readout between two lines with Errc::kCancelled.
  std::function<bool(int, int)> progress;
  // Read the cooling status once the last line is in (ImageMetadata::cooling).
  bool readCooling = true;
};

// What a readout request gives, found before any exposure.
struct ReadoutShape {
  int mode = 0;
  int rowsPerLine = 0;  // modes 3 to 5; else 0
  int width = 0;        // binned pixels per line of the whole image
  int height = 0;       // lines of the whole image
  int xBinning = 1;
  int yBinning = 1;
  Window window;  // the window resolved to the image (no zero width or height)
  double pixelWidthMicrons = 0;
  double pixelHeightMicrons = 0;
  double gain = 0;
  std::optional<int> pedestal;  // of the mode (ReadoutMode); a dark frame subtracted leaves 100
  int biasesAdded = 1;
};

// ---- Cooling calibration ---------------------------------------------------------

// Turns the camera's 12-bit temperature readings into degrees Celsius. The
// camera reports raw units only: a calibration comes from the caller, with a
// model and parameters measured for that camera.
class TemperatureCalibration {
 public:
  virtual ~TemperatureCalibration() = default;
  // NaN for a reading the model cannot place (a shorted or open sensor).
  virtual double Celsius(std::uint16_t reading) const = 0;
  // The reading at a temperature, for a setpoint; nothing outside the model's range.
  virtual std::optional<std::uint16_t> Reading(double celsius) const = 0;
  // The model and its parameters, for logs and file headers.
  virtual std::string Describe() const = 0;
};

// An NTC thermistor in a divider before the converter:
//   reading = fullScale * R(T) / (R(T) + seriesOhms)
//   R(T) = r25Ohms * exp(beta * (1 / T - 1 / 298.15 K))
// so a colder CCD gives a higher reading.
class ThermistorCalibration final : public TemperatureCalibration {
 public:
  struct Parameters {
    double r25Ohms = 0;     // thermistor resistance at 25 °C
    double beta = 0;        // its B constant, kelvin
    double seriesOhms = 0;  // the divider's other resistor
    double fullScale = 4096;
  };
  explicit ThermistorCalibration(Parameters p);
  double Celsius(std::uint16_t reading) const override;
  std::optional<std::uint16_t> Reading(double celsius) const override;
  std::string Describe() const override;

 private:
  Parameters p_;
};

// celsius = offset + slope * reading, from two or more measured points.
class LinearCalibration final : public TemperatureCalibration {
 public:
  LinearCalibration(double offsetCelsius, double celsiusPerUnit);
  double Celsius(std::uint16_t reading) const override;
  std::optional<std::uint16_t> Reading(double celsius) const override;
  std::string Describe() const override;

 private:
  double offset_;
  double slope_;
};

// ---- Guiding and outputs ---------------------------------------------------------

// The four relay outputs as guide directions: relay 0 north, 1 south,
// 2 east, 3 west.
enum class GuideDirection { kNorth = 0, kSouth = 1, kEast = 2, kWest = 3 };

// Relay times to the nearest 10 ms (a nonzero time at least 10 ms). The
// camera times 2.55 s at a stretch: a longer pulse goes out as several in a
// row, none shortened.
struct GuidePulse {
  std::array<Seconds, 4> duration{};  // by GuideDirection
  static GuidePulse One(GuideDirection d, Seconds span);
  Seconds& operator[](GuideDirection d) { return duration[static_cast<std::size_t>(d)]; }
};

// Which relay output each guide direction closes, as the relays are wired to
// the mount: relay[d] is the relay (0 to 3) of GuideDirection d. By default
// relay 0 is north, 1 south, 2 east and 3 west.
struct RelayMap {
  std::array<int, 4> relay{0, 1, 2, 3};
  bool Valid() const;  // every relay 0 to 3, each once
  bool operator==(const RelayMap&) const = default;
};

// The shutter code (0 to 3) a dual-CCD camera starts each frame type with,
// by FrameType, where the exposure request names none. By default light and
// flat frames open the shutter, dark and bias frames keep it closed.
struct ShutterRule {
  std::array<int, 4> code{kShutterOpen, kShutterClosed, kShutterClosed, kShutterOpen};
  bool Valid() const;  // every code 0 to 3
  bool operator==(const ShutterRule&) const = default;
};

struct Outputs {
  bool fan = true;
  int shutter = 0;  // 0 to 3; 3 moves the shutter and takes about 3 s
  int led = 1;      // 0 to 3
};

// What the camera reports of its outputs (dual-CCD cameras; the single-CCD
// ones report little of it).
struct OutputsStatus {
  bool fanOn = false;
  int shutterState = 0;
  int ledState = 0;
  int statusByte = 0;
};

// A train on the pulse output; its times to the nearest millisecond.
struct PulseTrain {
  int count = 0;      // 0 to 255
  Seconds width{0};   // high time, 0.01 to 65.535 s; zero: the preset train below
  Seconds period{0};  // from one pulse to the next, up to 65.535 s
  int preset = 0;     // with width zero: one of the camera's eight preset trains, 0 to 7
};

// ---- The camera --------------------------------------------------------------------

// Where the camera hangs: a link selector (1: 0x3BC, 2: 0x378, 3: 0x278) or
// any port base.
struct CameraPort {
  std::uint16_t selector = 2;
  std::uint16_t base = 0;
  static constexpr CameraPort Selector(std::uint16_t s) { return CameraPort{s, 0}; }
  static constexpr CameraPort Base(std::uint16_t b) { return CameraPort{0, b}; }
  // The choice an application would make for `base`: the selector of one of
  // the PC's usual ports (1 to 3 for 0x3BC, 0x378, 0x278), else the base.
  static CameraPort Of(std::uint16_t base);
  // The base address this choice reaches.
  std::uint16_t Address() const;
};

class Camera {
 public:
  // Links the driver to the camera at `port`, identifies it and reads its
  // CCD descriptions. The driver serves one camera at a time: while another
  // Camera of this process is linked (not yet destroyed or moved into),
  // Errc::kAlreadyLinked. A moved-from Camera answers Errc::kNotLinked.
  static Result<Camera> Link(CameraPort port, std::shared_ptr<CameraClock> clock = WallClock());

  Camera(Camera&&) noexcept;
  Camera& operator=(Camera&&) noexcept;
  ~Camera();

  // ---- Identity (read at link time) ----
  const Identity& identity() const;
  CameraPort port() const;
  CameraClock& clock() const;
  Result<EepromExtras> Eeprom();      // dual-CCD cameras
  Result<SensorCodes> StatusCodes();  // single-CCD cameras

  // ---- Exposure, per CCD ----
  std::error_code StartExposure(Ccd ccd, const ExposureRequest& request);
  // What the camera exposes for a request (less than asked with shutter
  // code 1 on a dual-CCD camera).
  Seconds ExposureDuration(const ExposureRequest& request) const;
  // Asks the camera how the exposure goes.
  Result<ExposureProgress> Progress(Ccd ccd);
  // Polls, letting time pass on the camera's clock, until the exposure is
  // complete; `onProgress` sees every poll (every 0.1 s). Without it the
  // camera is asked when its time should be up, and then every 0.1 s. Errc::kNotExposing if the
  // camera stops without completing, Errc::kExposureStalled if it still exposes 10 s after its
  // time.
  std::error_code WaitForExposure(
      Ccd ccd, const std::function<void(const ExposureProgress&)>& onProgress = {});
  // Ends the exposure and readies the CCD for the readout.
  std::error_code EndExposure(Ccd ccd);
  // Ends the exposure at once, without the settling delay; the image is not
  // to be read. Also right after a failure, to leave the CCD idle.
  std::error_code AbortExposure(Ccd ccd);

  // ---- Readout ----
  Result<ReadoutShape> Shape(Ccd ccd, const ReadoutRequest& request) const;
  // Reads the ended exposure of `ccd` out: lines above the window are
  // discarded, the window's lines read.
  Result<Image> ReadOut(Ccd ccd, const ReadoutRequest& request);
  // Start, wait, end and read out.
  Result<Image> Capture(Ccd ccd, const ExposureRequest& exposure, const ReadoutRequest& readout);
  // Raw A/D bias of empty pixels (128 samples), no pedestal.
  Result<int> MeasureOffset(Ccd ccd);

  // ---- Cooling ----
  // Regulation to a setpoint in the camera's units, fixed power, or off.
  std::error_code Regulate(std::uint16_t setpoint);
  std::error_code RegulateCelsius(double celsius);  // needs a calibration
  std::error_code FixedCoolerPower(double percent);
  std::error_code CoolingOff();
  // The mode as the set-cooling command takes it (0, 1, 2) and its value.
  std::error_code SetCooling(CoolingMode mode, std::uint16_t setpointOrPower);
  Result<CoolingStatus> Cooling();
  void SetTemperatureCalibration(std::shared_ptr<const TemperatureCalibration> calibration);
  std::shared_ptr<const TemperatureCalibration> temperatureCalibration() const;

  // ---- Guiding and outputs ----
  // Starts the relays; a pulse longer than the camera times at once goes on
  // in GuideWait.
  std::error_code StartGuide(const GuidePulse& pulse);
  // Whether a guide pulse still runs (its later stretches are sent from here).
  Result<bool> Guiding();
  // Runs `pulse` to its end on the camera's clock.
  std::error_code Guide(const GuidePulse& pulse);
  std::error_code Guide(GuideDirection direction, Seconds duration);
  std::error_code GuideWait();
  // Relay states as the camera reports them, by GuideDirection (through the
  // relay map).
  Result<std::array<bool, 4>> Relays();
  // The wiring of the relays to the mount; a map that is not valid is
  // refused with Errc::kValueOutOfRange. Takes effect at the next pulse.
  std::error_code SetRelayMap(const RelayMap& map);
  RelayMap relayMap() const;
  // The shutter code of each frame type; a rule that is not valid is
  // refused with Errc::kValueOutOfRange.
  std::error_code SetShutterRule(const ShutterRule& rule);
  ShutterRule shutterRule() const;

  std::error_code SetOutputs(const Outputs& outputs);
  std::error_code SetFan(bool on);
  std::error_code SetShutter(int shutter);
  std::error_code SetLed(int led);
  Outputs outputs() const;  // as last set through the layer
  Result<OutputsStatus> OutputsState();

  std::error_code StartPulses(const PulseTrain& train);
  Result<bool> PulsesRunning();

  // ---- Accessory messages (through the camera) ----
  // Hands the bytes (at most 255) to the camera's accessory port; the count
  // the camera took.
  Result<int> SendAccessoryBytes(std::span<const std::uint8_t> bytes);
  std::error_code AccessoryPosition(std::uint16_t axisA, std::uint16_t axisB);
  std::error_code AccessoryMode(int mode);  // 0 to 3
  // True while the camera holds its accessory busy.
  Result<bool> AccessoryHold();

 private:
  struct Impl;
  explicit Camera(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- The telescope accessory -------------------------------------------------------

class Telescope {
 public:
  // Links to the accessory (selector 1 is 0x3BC) and proves it answers.
  static Result<Telescope> Link(CameraPort port = CameraPort::Selector(1));

  Telescope(Telescope&&) noexcept;
  Telescope& operator=(Telescope&&) noexcept;
  ~Telescope();

  std::error_code Reset();
  // One accessory command, 1 to 38, 48 to 56 or 64, with its payload bytes
  // (commands 17, 23, 49: the prefix, then the data; command 64: the start
  // byte, the command byte, then the data) and the reply's data bytes (empty
  // for a command the accessory only acknowledges). Commands 21, 24, 48 and
  // 64 take a reply of any length, which the driver does not report: the
  // caller names the length it expects in `replyBytes`.
  Result<std::vector<std::uint8_t>> Command(int command, std::span<const std::uint8_t> payload,
                                            std::optional<std::size_t> replyBytes = {});

  CameraPort port() const;

 private:
  explicit Telescope(CameraPort port);
  CameraPort port_;
  bool linked_ = false;
};

}  // namespace corva
