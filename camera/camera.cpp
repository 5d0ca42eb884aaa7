// The camera layer over the driver's camera commands.
#include "corva/camera.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "corva/camera_units.h"
#include "corvaa32.h"
#include "driver_call.h"

namespace corva {
namespace {

using Lock = DriverLock;

// The driver presents the bias of every offset-corrected pixel at this level.
constexpr int kPedestal = 100;
// The start packet carries 24 bits of exposure units, 16 for the tracking CCD.
constexpr long long kLongestExposureUnits = 0xFFFFFF;
constexpr long long kLongestTrackingUnits = 0xFFFF;
constexpr double kExposureUnitsPerSecond =
    static_cast<double>(std::chrono::seconds(1) / kExposureTimeUnit);
// Shutter code 1 makes a dual-CCD camera expose this many units less.
constexpr double kShutterCode1Units = 11;
// Status queries while the camera exposes.
constexpr double kPollSeconds = 0.1;
constexpr double kShortestPollSeconds = 0.01;
// How long past its time an exposure or a relay may take to report done.
constexpr double kExposureGraceSeconds = 10.0;
constexpr double kRelayGraceSeconds = 1.0;
// The relay times the camera takes unscaled: 255 units.
constexpr int kLongestRelayUnits = 255;
constexpr double kRelayUnitSeconds = std::chrono::duration<double>(kRelayTimeUnit).count();
constexpr int kCcdInfoRows = 20;
// End word bit 15: no settling delay after the outputs exchange.
constexpr std::uint16_t kEndWithoutDelay = 0x8000;
constexpr std::uint16_t kCooledPowerFull = 255;

// Every driver command in this file goes through here. A default error_code means success, so
// callers test the result as "if there was an error".
std::error_code Run(int command, void* parameters, void* results) {
  return detail::CameraCommand(command, parameters, results);
}

// Gains and pixel sizes come as four decimal digits, one per nibble, two of
// them after the point: 0x0230 is 2.30.
double DecimalWord(std::uint32_t word) {
  // Each step moves the digits so far one decimal place up and adds the next nibble: 0x0900 runs
  // 0, 9, 90, 900 and gives 9.00. Bits above the low 16 do not count.
  double value = 0;
  for (int shift = 12; shift >= 0; shift -= 4) value = value * 10 + ((word >> shift) & 0xF);
  return value / 100.0;
}

// Turns one row of the driver's mode table into what Shape and ReadOut need: the binning, how the
// rows of a line are chosen, and which bias level the pixels carry. A kind missing from kKinds
// counts as dual-CCD here, because HasTrackingCcd says so.
ReadoutMode DecodeMode(const ReadoutModeRow& row, CameraKind kind, Ccd ccd) {
  ReadoutMode m;
  m.mode = row.mode;
  m.width = row.width;
  m.height = row.height;
  m.gain = DecimalWord(row.gain);
  m.pixelWidthMicrons = DecimalWord(row.pixelWidth & 0xFFFF);
  m.pixelHeightMicrons = DecimalWord(row.pixelHeight & 0xFFFF);
  if (HasTrackingCcd(kind) && ccd == Ccd::kImaging) {
    // The imaging CCD bins across in the camera; modes 3 to 5 take their
    // rows per line from the caller, 6 to 8 add lines after digitising.
    m.xBinning = m.mode % 3 + 1;
    if (m.mode <= 2) {
      m.yBinning = m.mode + 1;
    } else if (m.mode <= 5) {
      // 0 stands for "not fixed by the mode". Shape sees rowsPerLineChosen and puts the caller's
      // rowsPerLine in its place.
      m.yBinning = 0;
      m.rowsPerLineChosen = true;
    } else {
      // Mode 7, for example, bins 7 % 3 + 1 = 2 pixels across and adds 7 - 5 = 2 lines, so its
      // pedestal becomes 2 * 100 = 200.
      m.yBinning = m.mode - 5;
      m.linesSummed = m.mode - 5;
    }
    // The driver adds the lines with the pedestal each one carries.
    m.pedestal = kPedestal * m.linesSummed;
    // Lines added after digitising may reach the whole 16 bits.
    if (m.linesSummed > 1) m.brightest = 0xFFFE;
  } else {
    // The tracking CCD and the single-CCD cameras combine samples in the
    // driver, and transfer as many rows as they combine. The Corva-P takes
    // the pedestal off its sum. The tracking CCD and the Lumio subtract no
    // offset: the tracking CCD averages its samples' biases, the Lumio adds
    // them.
    m.xBinning = m.mode + 1;
    m.yBinning = m.mode + 1;
    m.samplesCombined = m.mode + 1;
    const KindNames* k = FindKind(kind);
    // Where neither flag applies the pedestal stays unset. OffsetCorrected takes that as the sign
    // that StartExposure has to measure the bias itself.
    if (k != nullptr && k->pedestalOnSum) m.pedestal = kPedestal;
    if (k != nullptr && k->biasesAdded) m.biasesAdded = m.samplesCombined;
    if (kind == CameraKind::kLumio && m.samplesCombined == 1) {
      // One 15-bit sample.
      m.saturated = 0x7FFF;
      m.brightest = 32760;
    } else if (kind == CameraKind::kCorvaP) {
      // Sums of 12-bit samples; a single sample at 4095 is the mark itself.
      m.saturated = 0x1000 * m.samplesCombined - 1;
      // The brightest value stays below the saturation mark: two samples give 8190 against 8191,
      // three give 12285 against 12287.
      m.brightest = m.samplesCombined == 1 ? 4094 : 4095 * m.samplesCombined;
    }
  }
  return m;
}

// The first row of the table stands for the unbinned CCD: its size, pixel size and gain become
// those of the description. With no modes reported these fields keep their defaults, and Shape
// then answers kNoSuchMode.
CcdDescription Describe(const CcdInfo& info, CameraKind kind, Ccd ccd) {
  CcdDescription d;
  d.ccd = ccd;
  // The row count comes from the driver, so it is capped at the 20 rows taken from the table.
  const int count = std::min<int>(info.modeCount, kCcdInfoRows);
  for (int i = 0; i < count; ++i) d.modes.push_back(DecodeMode(info.modes[i], kind, ccd));
  if (!d.modes.empty()) {
    d.width = d.modes[0].width;
    d.height = d.modes[0].height;
    d.pixelWidthMicrons = d.modes[0].pixelWidthMicrons;
    d.pixelHeightMicrons = d.modes[0].pixelHeightMicrons;
    d.gain = d.modes[0].gain;
  }
  return d;
}

// Gives no temperature without a calibration, and none for a reading the calibration cannot place,
// such as the NaN a thermistor calibration returns at the ends of its scale.
std::optional<double> CelsiusOf(const TemperatureCalibration* c, std::uint16_t reading) {
  if (c == nullptr) return std::nullopt;
  const double celsius = c->Celsius(reading);
  if (!std::isfinite(celsius)) return std::nullopt;
  return celsius;
}

// Keeps the low 16 bits without a check, so a range test belongs before the call wherever the
// value comes from a caller.
std::uint16_t Word(int value) { return static_cast<std::uint16_t>(value); }

// The frame type picks the shutter code unless the caller names one.
int ShutterCode(const ExposureRequest& r, const ShutterRule& rule) {
  // A code named by the caller is passed on unchecked; StartExposure tests it against 0 to 3.
  return r.shutterCode.value_or(rule.code[static_cast<std::size_t>(r.frame)]);
}

// What is remembered of a CCD's last exposure. StartExposure fills it, Progress measures the
// elapsed time from it, and ReadOut copies it into the image's metadata, so it has to outlive
// EndExposure.
struct ExposureRecord {
  bool started = false;
  std::optional<int> bias;  // of a CCD without offset correction, measured before the start
  double startSeconds = 0;
  double durationSeconds = 0;
  std::chrono::system_clock::time_point utc{};
  FrameType frame = FrameType::kLight;
};

}  // namespace

// ---- Free helpers -------------------------------------------------------------

namespace {

// The flags in this table steer behaviour as well as naming: HasTrackingCcd and DecodeMode read
// them. A new kind needs its row here, or it is handled as a dual-CCD camera.
constexpr KindNames kKinds[] = {
    {CameraKind::kCorvaA, "Corva-A", "A", "corva-a", "KindCorvaA", "CORVA_A", true, false, false},
    {CameraKind::kCorvaB, "Corva-B", "B", "corva-b", "KindCorvaB", "CORVA_B", true, false, false},
    {CameraKind::kLumio, "Lumio", "Lumio", "lumio", "KindLumio", "LUMIO", false, false, true},
    {CameraKind::kCorvaP, "Corva-P", "P", "corva-p", "KindCorvaP", "CORVA_P", false, true, false},
};

}  // namespace

std::span<const KindNames> Kinds() { return kKinds; }

const KindNames* FindKind(CameraKind kind) {
  for (const KindNames& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// A kind without a row gets its number as text, "kind 99" for 99, so a message can still tell it
// apart.
std::string KindName(CameraKind kind) {
  const KindNames* k = FindKind(kind);
  return k ? std::string(k->name) : "kind " + std::to_string(static_cast<int>(kind));
}

bool HasTrackingCcd(CameraKind kind) {
  const KindNames* k = FindKind(kind);
  // An unknown kind counts as having a tracking CCD, so Link asks such a camera for its second CCD
  // too and fails if that query fails.
  return k == nullptr || k->dualCcd;
}

std::string UtcText(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) %
                      std::chrono::seconds(1);
  std::tm utc{};
#if defined(_WIN32)
  // The Windows function takes its two arguments in the opposite order to gmtime_r. Both fill the
  // caller's own tm, so threads do not share a result buffer.
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

std::string_view CcdName(Ccd ccd) { return ccd == Ccd::kImaging ? "imaging" : "tracking"; }

std::string_view FrameTypeName(FrameType frame) {
  switch (frame) {
    case FrameType::kLight:
      return "Light Frame";
    case FrameType::kDark:
      return "Dark Frame";
    case FrameType::kBias:
      return "Bias Frame";
    case FrameType::kFlat:
      return "Flat Field";
  }
  return "Light Frame";
}

// Searches by mode number, not by position in the table. The pointer leads into this description's
// vector and is valid as long as the vector stays unchanged.
const ReadoutMode* CcdDescription::Mode(int mode) const {
  for (const ReadoutMode& m : modes) {
    if (m.mode == mode) return &m;
  }
  return nullptr;
}

// Binning n is mode n - 1, so binning 2 asks for mode 1. Anything below 1 gives null, as does a
// mode the camera did not report.
const ReadoutMode* CcdDescription::Binned(int n) const { return n >= 1 ? Mode(n - 1) : nullptr; }

const CcdDescription* Identity::Find(Ccd ccd) const {
  for (const CcdDescription& d : ccds) {
    if (d.ccd == ccd) return &d;
  }
  return nullptr;
}

GuidePulse GuidePulse::One(GuideDirection d, Seconds span) {
  GuidePulse p;
  p[d] = span;
  return p;
}

// The map must be a permutation of relays 0 to 3: {0, 1, 1, 3} fails at its second 1. StartGuide
// depends on this, because it reaches all four relays through the map.
bool RelayMap::Valid() const {
  std::array<bool, 4> used{};
  for (const int r : relay) {
    if (r < 0 || r > 3 || used[static_cast<std::size_t>(r)]) return false;
    used[static_cast<std::size_t>(r)] = true;
  }
  return true;
}

bool ShutterRule::Valid() const {
  return std::all_of(code.begin(), code.end(), [](int c) { return c >= 0 && c <= 3; });
}

namespace {

// The PC's usual parallel ports, by link selector 1 to 3.
constexpr std::uint16_t kSelectorBases[] = {0x3BC, 0x378, 0x278};

}  // namespace

// One of the usual addresses becomes its selector, 0x378 for example selector 2; another address
// is kept as a base. Address() turns either form back into the address.
CameraPort CameraPort::Of(std::uint16_t base) {
  for (std::uint16_t s = 1; s <= 3; ++s) {
    if (kSelectorBases[s - 1] == base) return Selector(s);
  }
  return Base(base);
}

std::uint16_t CameraPort::Address() const {
  return selector >= 1 && selector <= 3 ? kSelectorBases[selector - 1] : base;
}

// ---- Camera ----------------------------------------------------------------------

struct Camera::Impl {
  // The state behind one linked camera. The outputs, the exposure records, the relay times, the
  // calibration and the two rules are shared between threads and are changed under the driver
  // lock.
  CameraPort port;
  std::shared_ptr<CameraClock> clock;
  Identity identity;
  std::shared_ptr<const TemperatureCalibration> calibration;
  Outputs outputs;
  std::array<ExposureRecord, 2> exposures{};
  // Guiding: what is left of each relay's time, and when the stretch sent
  // last runs out on the camera's clock.
  std::array<int, 4> relayLeft{};  // by relay
  double stretchEnd = 0;
  bool guiding = false;
  RelayMap relayMap;
  ShutterRule shutterRule;

  bool dual() const { return HasTrackingCcd(identity.kind); }
  // Whether the driver takes the converter's offset off this CCD's pixels.
  bool OffsetCorrected(Ccd ccd) const {
    const CcdDescription* d = identity.Find(ccd);
    // The answer rests on the first mode: DecodeMode gives it a pedestal exactly when the driver
    // corrects the offset.
    return d != nullptr && !d->modes.empty() && d->modes.front().pedestal.has_value();
  }

  std::error_code SendStretch();
  Result<int> QueryStatus(int command);
};

// Asks for the status that belongs to one command. The meaning of the word's bits depends on that
// command, so each caller decodes its own.
Result<int> Camera::Impl::QueryStatus(int command) {
  QueryParams q{static_cast<std::int16_t>(command)};
  QueryResult r{};
  if (std::error_code e = Run(CmdQueryStatus, &q, &r)) return e;
  return static_cast<int>(r.status);
}

// Sends the next part of a guide pulse, at most 255 units per relay, and takes it off what is
// left. A pulse of 600 units goes out as 255, 255 and 90, with Guiding() sending the later parts.
// The caller holds the lock, since relayLeft, stretchEnd and guiding change together.
std::error_code Camera::Impl::SendStretch() {
  RelayParams p{};
  int longest = 0;
  for (std::size_t i = 0; i < relayLeft.size(); ++i) {
    const int now = std::min(relayLeft[i], kLongestRelayUnits);
    p.relayTimes[i] = Word(now);
    relayLeft[i] -= now;
    longest = std::max(longest, now);
  }
  if (std::error_code e = Run(CmdActivateRelays, &p, nullptr)) {
    // A failed command drops the rest of the pulse, so a later Guiding() does not carry on with a
    // pulse that has already been reported as failed.
    relayLeft.fill(0);
    guiding = false;
    return e;
  }
  // The relays run side by side, so the longest one sets the end of the stretch.
  stretchEnd = clock->Now().count() + longest * kRelayUnitSeconds;
  // A stretch of zeros leaves nothing to wait for, so guiding ends here at once.
  guiding = longest > 0;
  return {};
}

namespace {

// Cameras of this process linked and not yet destroyed: the driver's state
// is one per process, and a second link would take the first camera's
// commands to the second.
std::atomic<int> linkedCameras{0};

}  // namespace

// The count rises here and falls in the destructor. A move hands over impl_ and leaves null
// behind, so a link is counted once however often the camera is moved.
Camera::Camera(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { ++linkedCameras; }
Camera::Camera(Camera&&) noexcept = default;
Camera& Camera::operator=(Camera&& other) noexcept {
  if (this != &other) {
    // The camera held so far is given up and leaves the count. The one taken over was counted when
    // it was constructed.
    if (impl_) --linkedCameras;
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Camera::~Camera() {
  if (impl_) --linkedCameras;
}

// Links the camera and reads its identity. An early return leaves linkedCameras as it was, because
// the count rises only when the Camera is constructed on the last line, so a failed link can be
// tried again.
Result<Camera> Camera::Link(CameraPort port, std::shared_ptr<CameraClock> clock) {
  auto impl = std::make_unique<Impl>();
  impl->port = port;
  impl->clock = clock ? std::move(clock) : WallClock();
  Lock lock;
  // Tested under the lock, which is held until the new camera has been counted. Two threads
  // linking at the same time can therefore not both find 0.
  if (linkedCameras.load() > 0) return Errc::kAlreadyLinked;
  LinkParams link{port.selector, port.base};
  LinkResult linked{};
  if (std::error_code e = Run(CmdLink, &link, &linked)) return e;
  Identity& id = impl->identity;
  id.kind = static_cast<CameraKind>(linked.cameraKind);
  for (Ccd ccd : {Ccd::kImaging, Ccd::kTracking}) {
    // A single-CCD camera is not asked for a second CCD, since an error from that query would fail
    // the whole link.
    if (ccd == Ccd::kTracking && !HasTrackingCcd(id.kind)) break;
    CcdInfoParams request{static_cast<std::int16_t>(ccd)};
    CcdInfo info{};
    if (std::error_code e = Run(CmdCcdInfo, &request, &info)) return e;
    if (ccd == Ccd::kImaging) {
      // strnlen stops at the end of the field, so a name that fills it without a terminating zero
      // is read correctly.
      id.name.assign(info.name, ::strnlen(info.name, sizeof info.name));
      id.firmwareVersion = info.firmwareVersion;
    }
    id.ccds.push_back(Describe(info, id.kind, ccd));
  }
  return Camera(std::move(impl));
}

// A moved-from camera is linked to nothing: no identity, no port, and the
// wall clock.
const Identity& Camera::identity() const {
  static const Identity kNone;
  return impl_ ? impl_->identity : kNone;
}
CameraPort Camera::port() const { return impl_ ? impl_->port : CameraPort{}; }
CameraClock& Camera::clock() const {
  // Kept in a static shared_ptr so that the returned reference stays valid after the call.
  static const std::shared_ptr<CameraClock> kWall = WallClock();
  return impl_ ? *impl_->clock : *kWall;
}

Result<EepromExtras> Camera::Eeprom() {
  if (!impl_) return Errc::kNotLinked;  // moved from
  // The CCD information command serves several queries: 0 and 1 describe the CCDs, 2 returns the
  // EEPROM fields and 3 the status codes. Each request number needs its own result structure.
  CcdInfoParams request{2};
  EepromInfo info{};
  if (std::error_code e = Run(CmdCcdInfo, &request, &info)) return e;
  EepromExtras x;
  x.serialText.assign(info.serialText, ::strnlen(info.serialText, sizeof info.serialText));
  x.byte4 = info.eepromByte4;
  x.byte5 = info.eepromByte5;
  std::copy(std::begin(info.eepromWords), std::end(info.eepromWords), x.words.begin());
  return x;
}

Result<SensorCodes> Camera::StatusCodes() {
  if (!impl_) return Errc::kNotLinked;  // moved from
  CcdInfoParams request{3};
  ::StatusCodes codes{};
  if (std::error_code e = Run(CmdCcdInfo, &request, &codes)) return e;
  return SensorCodes{codes.sensorCode, codes.modeCode};
}

// ---- Exposure ----

Seconds Camera::ExposureDuration(const ExposureRequest& request) const {
  const double units = std::round(request.duration.count() * kExposureUnitsPerSecond);
  if (!std::isfinite(units) || units < 0) return Seconds(0);
  if (impl_ && impl_->dual() && ShutterCode(request, shutterRule()) == kShutterOpenShortened) {
    // With this code a request for 100 units exposes for 89; one for 5 units is held at 0 instead
    // of turning negative.
    return Seconds(std::max(0.0, units - kShutterCode1Units) / kExposureUnitsPerSecond);
  }
  return Seconds(units / kExposureUnitsPerSecond);
}

Seconds LongestExposure(Ccd ccd) {
  return Seconds(
      static_cast<double>(ccd == Ccd::kTracking ? kLongestTrackingUnits : kLongestExposureUnits) /
      kExposureUnitsPerSecond);
}

// Checks the request, resets the CCD's record, measures the bias where the driver does not correct
// it, and then starts the exposure. The checks come first, so a refused request leaves the record
// of the previous exposure as it was.
std::error_code Camera::StartExposure(Ccd ccd, const ExposureRequest& request) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  if (impl_->identity.Find(ccd) == nullptr) return Errc::kNoSuchCcd;
  const double units = std::round(request.duration.count() * kExposureUnitsPerSecond);
  // Rejects NaN, infinity and negative times here, so that the cast to 32 bits below has a value
  // it can hold. A duration of 0 is accepted.
  if (!std::isfinite(units) || units < 0) return Errc::kValueOutOfRange;
  const long long longest = ccd == Ccd::kTracking ? kLongestTrackingUnits : kLongestExposureUnits;
  if (units > static_cast<double>(longest)) return Errc::kExposureTooLong;
  const int shutter = ShutterCode(request, shutterRule());
  if (shutter < 0 || shutter > 3) return Errc::kValueOutOfRange;

  StartParams p{};
  p.ccd = Word(static_cast<int>(ccd));
  p.exposureTime = static_cast<std::uint32_t>(units);
  p.shutterCode = Word(shutter);

  Lock lock;
  ExposureRecord& record = impl_->exposures[static_cast<std::size_t>(ccd)];
  // Clears the previous exposure's bias as well, which would otherwise end up in the new image's
  // pedestal if the measurement below failed.
  record = ExposureRecord{};
  record.utc = std::chrono::system_clock::now();
  // ExposureDuration can take the lock again through shutterRule() while it is held here, so
  // DriverLock has to be re-entrant.
  record.durationSeconds = ExposureDuration(request).count();
  record.frame = request.frame;
  if (!impl_->OffsetCorrected(ccd)) {
    // The image will sit at the converter's bias: measured now, on the
    // emptied CCD, for the image's pedestal. Not knowing it spoils nothing
    // else, so a failed measurement leaves it unknown.
    ReadOffsetParams offset{Word(static_cast<int>(ccd))};
    ReadOffsetResult measured{};
    // Run returns an error, so the negated test means that the measurement succeeded.
    if (!Run(CmdReadOffset, &offset, &measured)) record.bias = measured.offsetAverage;
  }
  if (impl_->dual()) {
    // The start lights the LED of the CCD and closes nothing else.
    impl_->outputs.shutter = 0;
    impl_->outputs.led = ccd == Ccd::kImaging ? 2 : 3;
  }
  std::error_code e = Run(CmdStartExposure, &p, nullptr);
  record.started = !e;
  // Read after the command returns, so that time spent in the command does not count as elapsed
  // exposure.
  record.startSeconds = impl_->clock->Now().count();
  return e;
}

// The state comes from the camera, the times from the record kept by StartExposure. An exposure
// that was not started, or was aborted, reports an elapsed time of 0.
Result<ExposureProgress> Camera::Progress(Ccd ccd) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  if (impl_->identity.Find(ccd) == nullptr) return Errc::kNoSuchCcd;
  Lock lock;
  Result<int> status = impl_->QueryStatus(CmdStartExposure);
  if (!status) return status.error();
  const ExposureRecord& record = impl_->exposures[static_cast<std::size_t>(ccd)];
  ExposureProgress p;
  // Each CCD has two bits, the imaging CCD the lowest. A status of 11, binary 1011, means the
  // imaging CCD is complete (3) and the tracking CCD still exposing (2).
  switch ((*status >> (2 * static_cast<int>(ccd))) & 3) {
    case 2:
      p.state = ExposureState::kExposing;
      break;
    case 3:
      p.state = ExposureState::kComplete;
      break;
    default:
      p.state = ExposureState::kIdle;
  }
  p.duration = Seconds(record.durationSeconds);
  p.elapsed = Seconds(record.started ? impl_->clock->Now().count() - record.startSeconds : 0);
  return p;
}

// Polls until the camera reports the exposure complete; the caller must still call EndExposure
// before reading out. The pauses run without the driver lock, so other threads can use the camera
// meanwhile.
std::error_code Camera::WaitForExposure(
    Ccd ccd, const std::function<void(const ExposureProgress&)>& onProgress) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  for (;;) {
    Result<ExposureProgress> p = Progress(ccd);
    if (!p) return p.error();
    if (p->state == ExposureState::kComplete) return {};
    // An idle CCD would never become complete, so the wait ends with an error, for instance after
    // another thread aborted the exposure.
    if (p->state != ExposureState::kExposing) return Errc::kNotExposing;
    const double elapsed = p->elapsed.count();
    const double duration = p->duration.count();
    if (elapsed > duration + kExposureGraceSeconds) return Errc::kExposureStalled;
    if (onProgress) onProgress(*p);
    // Without a caller to tell of the progress the camera is asked again
    // only when its time should be up, which leaves the port to whatever
    // else runs meanwhile (a guide frame, a readout of the other CCD).
    const double longest = onProgress ? kPollSeconds : std::max(duration - elapsed, kPollSeconds);
    // With a callback the pause is at most 0.1 s. Without one, a 300 s exposure is first asked
    // about again after 300 s. Once the time is up the lower bound of 0.01 s keeps the loop from
    // spinning.
    impl_->clock->Pause(Seconds(std::clamp(duration - elapsed, kShortestPollSeconds, longest)));
  }
}

// Leaves the exposure record in place, because ReadOut still takes the start, the duration and the
// bias from it.
std::error_code Camera::EndExposure(Ccd ccd) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  if (impl_->identity.Find(ccd) == nullptr) return Errc::kNoSuchCcd;
  EndParams end{Word(static_cast<int>(ccd))};
  Lock lock;
  if (impl_->dual()) {
    impl_->outputs.shutter = 0;
    impl_->outputs.led = 1;
  }
  return Run(CmdEndExposure, &end, nullptr);
}

std::error_code Camera::AbortExposure(Ccd ccd) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  if (impl_->identity.Find(ccd) == nullptr) return Errc::kNoSuchCcd;
  // The CCD number shares its word with the flag in bit 15, so aborting the tracking CCD sends
  // 0x8001.
  EndParams end{Word(static_cast<int>(ccd) | kEndWithoutDelay)};
  Lock lock;
  // With the flag cleared, Progress reports no elapsed time for the abandoned exposure.
  impl_->exposures[static_cast<std::size_t>(ccd)].started = false;
  if (impl_->dual()) {
    impl_->outputs.shutter = 0;
    impl_->outputs.led = 1;
  }
  return Run(CmdEndExposure, &end, nullptr);
}

// ---- Readout ----

Result<ReadoutShape> Camera::Shape(Ccd ccd, const ReadoutRequest& request) const {
  if (!impl_) return Errc::kNotLinked;  // moved from
  const CcdDescription* d = impl_->identity.Find(ccd);
  if (d == nullptr) return Errc::kNoSuchCcd;
  // A binning other than 0 takes precedence, and the request's mode number is then ignored.
  const ReadoutMode* m = request.binning != 0 ? d->Binned(request.binning) : d->Mode(request.mode);
  if (m == nullptr || d->modes.empty()) return Errc::kNoSuchMode;
  const ReadoutMode& unbinned = d->modes.front();
  ReadoutShape s;
  s.mode = m->mode;
  s.xBinning = m->xBinning;
  s.width = m->width;
  s.pixelWidthMicrons = m->pixelWidthMicrons;
  s.gain = m->gain;
  s.pedestal = m->pedestal;
  s.biasesAdded = m->biasesAdded;
  if (m->rowsPerLineChosen) {
    // The limit is 255 because ReadOut packs this number into the high byte of the mode word.
    if (request.rowsPerLine < 1 || request.rowsPerLine > 255) return Errc::kBadRowsPerLine;
    s.rowsPerLine = request.rowsPerLine;
    s.yBinning = request.rowsPerLine;
    // Rows that do not fill a whole line are left out: 1020 rows at 7 per line give 145 lines and
    // leave 5 rows over.
    s.height = unbinned.height / request.rowsPerLine;
    s.pixelHeightMicrons = unbinned.pixelHeightMicrons * request.rowsPerLine;
  } else {
    // The mode fixes the rows here, so another value is refused rather than silently ignored.
    if (request.rowsPerLine != 1) return Errc::kBadRowsPerLine;
    s.yBinning = m->yBinning;
    s.height = m->height;
    s.pixelHeightMicrons = m->pixelHeightMicrons;
  }
  if (s.width <= 0 || s.height <= 0) return Errc::kNoSuchMode;
  Window w = request.window.value_or(Window{});
  if (w.x < 0 || w.y < 0 || w.width < 0 || w.height < 0) return Errc::kWindowOutside;
  // A width or height of 0 means "up to the edge", so an empty window is the whole frame. The
  // window counts binned pixels and lines. A start beyond the edge makes the size zero or
  // negative, which the next test refuses.
  if (w.width == 0) w.width = s.width - w.x;
  if (w.height == 0) w.height = s.height - w.y;
  if (w.x >= s.width || w.y >= s.height || w.width <= 0 || w.height <= 0 ||
      w.x + w.width > s.width || w.y + w.height > s.height) {
    return Errc::kWindowOutside;
  }
  s.window = w;
  return s;
}

// Reads the lines in order, since the rows above the window have to be dumped before its first
// line can come out. The loop holds no lock of its own, so commands of other threads can fall
// between two lines. An error or a cancelled readout returns no partial image.
Result<Image> Camera::ReadOut(Ccd ccd, const ReadoutRequest& request) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  Result<ReadoutShape> shape = Shape(ccd, request);
  if (!shape) return shape.error();
  const ReadoutShape& s = *shape;
  const Window& w = s.window;
  const Image* dark = request.dark;
  // The dark frame needs the same binning and has to cover the window, but it may be larger. The
  // test on the pixel count keeps the copying below inside its vector.
  if (dark != nullptr && (dark->xBinning != s.xBinning || dark->yBinning != s.yBinning ||
                          dark->x > w.x || dark->y > w.y || dark->x + dark->width < w.x + w.width ||
                          dark->y + dark->height < w.y + w.height ||
                          dark->pixels.size() < static_cast<std::size_t>(dark->width) *
                                                    static_cast<std::size_t>(dark->height))) {
    return Errc::kDarkMismatch;
  }
  const auto ccdWord = Word(static_cast<int>(ccd));
  // Mode 3 with 4 rows per line becomes 0x0403. The dump command gets the same word, so w.y counts
  // lines of this mode.
  const auto modeWord = Word(s.mode | (s.rowsPerLine << 8));

  Image image;
  image.width = w.width;
  image.height = w.height;
  image.xBinning = s.xBinning;
  image.yBinning = s.yBinning;
  image.x = w.x;
  image.y = w.y;
  image.pixels.assign(static_cast<std::size_t>(w.width) * static_cast<std::size_t>(w.height), 0);

  if (w.y > 0) {
    DumpParams dump{ccdWord, modeWord, static_cast<std::int16_t>(w.y)};
    if (std::error_code e = Run(CmdDumpLines, &dump, nullptr)) return e;
  }
  // Reported once before the first line, so a caller can cancel before any pixel is read.
  if (request.progress && !request.progress(0, image.height)) return Errc::kCancelled;
  for (int y = 0; y < image.height; ++y) {
    std::uint16_t* line = &image.at(0, y);
    if (dark != nullptr) {
      // Index of the window's line in the dark frame. With a dark frame 1530 wide starting at 0,0
      // and a window at x 100, y 50, the first line starts at 50 * 1530 + 100 = 76600.
      const std::size_t from =
          static_cast<std::size_t>(w.y + y - dark->y) * static_cast<std::size_t>(dark->width) +
          static_cast<std::size_t>(w.x - dark->x);
      // The subtracting command uses one buffer for both directions: it takes the dark line from
      // it and leaves the difference there. The copy is therefore needed anew for each line, and
      // the caller's dark frame stays unchanged.
      std::copy_n(dark->pixels.begin() + static_cast<std::ptrdiff_t>(from), w.width, line);
    }
    ReadoutParams p{ccdWord, modeWord, static_cast<std::int16_t>(w.x),
                    static_cast<std::int16_t>(w.width)};
    if (std::error_code e = Run(dark != nullptr ? CmdReadoutSubtract : CmdReadoutLine, &p, line)) {
      return e;
    }
    if (request.progress && !request.progress(y + 1, image.height)) return Errc::kCancelled;
  }

  ImageMetadata& m = image.metadata;
  std::optional<int> bias;
  {
    // Copies the record under the lock so that start, duration and bias belong to the same
    // exposure.
    Lock lock;
    const ExposureRecord& record = impl_->exposures[static_cast<std::size_t>(ccd)];
    m.start = record.utc;
    bias = record.bias;
    m.duration = Seconds(record.durationSeconds);
    m.frame = record.frame;
  }
  m.kind = impl_->identity.kind;
  m.cameraName = impl_->identity.name;
  m.ccd = ccd;
  m.mode = s.mode;
  m.rowsPerLine = s.rowsPerLine;
  // Subtraction adds one pedestal back to the difference.
  if (dark != nullptr) {
    m.pedestal = kPedestal;
  } else if (s.pedestal) {
    m.pedestal = s.pedestal;
  } else if (bias) {
    // The measured bias is that of a single sample. Where the driver adds samples it counts once
    // for each: a bias of 30 with two samples gives 60. Without a measurement the pedestal stays
    // unset.
    m.pedestal = *bias * s.biasesAdded;
  }
  m.gain = s.gain;
  m.pixelWidthMicrons = s.pixelWidthMicrons;
  m.pixelHeightMicrons = s.pixelHeightMicrons;
  m.darkSubtracted = dark != nullptr;
  if (request.readCooling) {
    Result<CoolingStatus> cooling = Cooling();
    // A caller who asks for the cooling state gets either an image that carries it or the error,
    // not an image without it.
    if (!cooling) return cooling.error();
    m.cooling = *cooling;
  }
  return image;
}

Result<Image> Camera::Capture(Ccd ccd, const ExposureRequest& exposure,
                              const ReadoutRequest& readout) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  // The readout request is checked before the exposure, so a bad window or mode does not show up
  // only after a long exposure.
  if (Result<ReadoutShape> shape = Shape(ccd, readout); !shape) return shape.error();
  if (std::error_code e = StartExposure(ccd, exposure)) {
    (void)AbortExposure(ccd);  // the failure above is the one to report
    return e;
  }
  if (std::error_code e = WaitForExposure(ccd)) {
    (void)AbortExposure(ccd);
    return e;
  }
  if (std::error_code e = EndExposure(ccd)) return e;
  return ReadOut(ccd, readout);
}

// Returns the measured value to the caller without storing it. The pedestal of an image uses the
// value StartExposure measured.
Result<int> Camera::MeasureOffset(Ccd ccd) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  if (impl_->identity.Find(ccd) == nullptr) return Errc::kNoSuchCcd;
  ReadOffsetParams p{Word(static_cast<int>(ccd))};
  ReadOffsetResult r{};
  if (std::error_code e = Run(CmdReadOffset, &p, &r)) return e;
  return static_cast<int>(r.offsetAverage);
}

// ---- Cooling ----

std::error_code Camera::SetCooling(CoolingMode mode, std::uint16_t setpointOrPower) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  const int m = static_cast<int>(mode);
  if (m < 0 || m > 2) return Errc::kValueOutOfRange;
  CoolingParams p{Word(m), setpointOrPower};
  return Run(CmdSetCooling, &p, nullptr);
}

std::error_code Camera::Regulate(std::uint16_t setpoint) {
  return SetCooling(CoolingMode::kRegulate, setpoint);
}

std::error_code Camera::RegulateCelsius(double celsius) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  const std::shared_ptr<const TemperatureCalibration> c = temperatureCalibration();
  if (c == nullptr) return Errc::kNoCalibration;
  const std::optional<std::uint16_t> reading = c->Reading(celsius);
  // The calibration has no reading for this temperature, for example when it falls outside the
  // converter's scale.
  if (!reading) return Errc::kValueOutOfRange;
  return Regulate(*reading);
}

std::error_code Camera::FixedCoolerPower(double percent) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  // The negated form also refuses NaN, which would otherwise reach lround.
  if (!(percent >= 0 && percent <= 100)) return Errc::kValueOutOfRange;
  return SetCooling(CoolingMode::kFixedPower,
                    static_cast<std::uint16_t>(std::lround(percent * kCooledPowerFull / 100.0)));
}

std::error_code Camera::CoolingOff() { return SetCooling(CoolingMode::kOff, 0); }

Result<CoolingStatus> Camera::Cooling() {
  if (!impl_) return Errc::kNotLinked;  // moved from
  ::CoolingStatus raw{};
  if (std::error_code e = Run(CmdCoolingStatus, nullptr, &raw)) return e;
  CoolingStatus s;
  s.regulating = raw.regulating != 0;
  s.setpoint = raw.setpoint;
  s.powerPercent = raw.power * 100.0 / kCooledPowerFull;
  // The driver's reading B belongs to the CCD and reading A to the ambient sensor; swapping them
  // would still look plausible.
  s.ccdReading = raw.readingB;
  s.ambientReading = raw.readingA;
  // Fetched once, so the three temperatures below come from the same calibration even if another
  // thread replaces it meanwhile.
  const std::shared_ptr<const TemperatureCalibration> c = temperatureCalibration();
  s.ccdCelsius = CelsiusOf(c.get(), raw.readingB);
  s.ambientCelsius = CelsiusOf(c.get(), raw.readingA);
  s.setpointCelsius = CelsiusOf(c.get(), raw.setpoint);
  return s;
}

void Camera::SetTemperatureCalibration(std::shared_ptr<const TemperatureCalibration> calibration) {
  if (!impl_) return;
  Lock lock;
  impl_->calibration = std::move(calibration);
}

// A share of the calibration: another thread's SetTemperatureCalibration
// cannot free it while the caller uses it.
std::shared_ptr<const TemperatureCalibration> Camera::temperatureCalibration() const {
  if (!impl_) return nullptr;
  Lock lock;
  return impl_->calibration;
}

// ---- Guiding and outputs ----

std::error_code Camera::StartGuide(const GuidePulse& pulse) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  // In whole microseconds first, so that a time given in milliseconds
  // rounds as its milliseconds do whatever its binary fraction.
  constexpr long long unit = std::chrono::microseconds(kRelayTimeUnit).count();
  // The longest pulse: as many milliseconds as an int holds, less a unit.
  constexpr double kLongestSeconds =
      static_cast<double>(std::numeric_limits<int>::max() - 10) / 1000;
  std::array<int, 4> units{};
  for (std::size_t i = 0; i < units.size(); ++i) {
    const double seconds = pulse.duration[i].count();
    if (!(seconds >= 0 && seconds <= kLongestSeconds)) return Errc::kValueOutOfRange;
    const long long us = std::llround(seconds * 1e6);
    // To the nearest unit, and a pulse asked for is never dropped.
    units[i] = static_cast<int>((us + unit / 2) / unit);
    // Times under half a unit round to 0 and are raised to one unit here. A time of exactly 0
    // stays 0 and leaves its relay off.
    if (us > 0 && units[i] == 0) units[i] = 1;
  }
  Lock lock;
  for (std::size_t d = 0; d < units.size(); ++d) {
    // The pulse is given by direction, relayLeft by relay. As the map is a permutation, all four
    // entries are overwritten: a new pulse replaces what was left of the old one, and a pulse of
    // zeros ends it.
    impl_->relayLeft[static_cast<std::size_t>(impl_->relayMap.relay[d])] = units[d];
  }
  return impl_->SendStretch();
}

// Affects later pulses and later calls of Relays(). What is left of a running pulse is stored by
// relay and does not move to other relays.
std::error_code Camera::SetRelayMap(const RelayMap& map) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  if (!map.Valid()) return Errc::kValueOutOfRange;
  Lock lock;
  impl_->relayMap = map;
  return {};
}

RelayMap Camera::relayMap() const {
  if (!impl_) return {};
  Lock lock;
  return impl_->relayMap;
}

std::error_code Camera::SetShutterRule(const ShutterRule& rule) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  if (!rule.Valid()) return Errc::kValueOutOfRange;
  Lock lock;
  impl_->shutterRule = rule;
  return {};
}

ShutterRule Camera::shutterRule() const {
  if (!impl_) return {};
  Lock lock;
  return impl_->shutterRule;
}

Result<std::array<bool, 4>> Camera::Relays() {
  if (!impl_) return Errc::kNotLinked;  // moved from
  Result<int> status = impl_->QueryStatus(CmdActivateRelays);
  if (!status) return status.error();
  // Bit 3 carries relay 0, bit 0 relay 3.
  const RelayMap map = relayMap();
  std::array<bool, 4> on{};
  // The result is by direction, through the relay map. A direction mapped to relay 0 looks at bit
  // 3, so a status of 8 reports it as on.
  for (std::size_t d = 0; d < on.size(); ++d) on[d] = ((*status >> (3 - map.relay[d])) & 1) != 0;
  return on;
}

// More than a query: when the relays have gone off with time left over, it sends the next stretch.
// A pulse longer than 255 units therefore goes on only while somebody calls this or GuideWait().
Result<bool> Camera::Guiding() {
  if (!impl_) return Errc::kNotLinked;  // moved from
  Lock lock;
  if (!impl_->guiding) return false;
  // Relays() takes the lock again through relayMap(). Holding it across the query and SendStretch
  // keeps two threads from both sending the next stretch.
  Result<std::array<bool, 4>> relays = Relays();
  if (!relays) return relays.error();
  if (std::find(relays->begin(), relays->end(), true) != relays->end()) return true;
  const auto& left = impl_->relayLeft;
  if (std::find_if(left.begin(), left.end(), [](int h) { return h > 0; }) == left.end()) {
    impl_->guiding = false;
    return false;
  }
  if (std::error_code e = impl_->SendStretch()) return e;
  return true;
}

// Sleeps through the current stretch, then lets Guiding() either finish the pulse or send the next
// part. The lock is released before each pause, so another thread can start a new pulse, and the
// loop then waits for that one.
std::error_code Camera::GuideWait() {
  if (!impl_) return Errc::kNotLinked;  // moved from
  for (;;) {
    double wait = 0;
    {
      Lock lock;
      if (!impl_->guiding) return {};
      const double now = impl_->clock->Now().count();
      if (now < impl_->stretchEnd) {
        wait = impl_->stretchEnd - now;
      } else {
        Result<bool> running = Guiding();
        if (!running) return running.error();
        if (!*running) return {};
        // If Guiding() has just sent a stretch, stretchEnd lies ahead and this test does not
        // apply. It is true when the relays are still on more than a second after their time.
        if (impl_->clock->Now().count() > impl_->stretchEnd + kRelayGraceSeconds) {
          impl_->guiding = false;
          impl_->relayLeft.fill(0);
          return Errc::kRelaysStalled;
        }
        // After a new stretch this is its full length; for a relay that is a little late it is the
        // shortest poll.
        wait = std::max(kShortestPollSeconds, impl_->stretchEnd - impl_->clock->Now().count());
      }
    }
    impl_->clock->Pause(Seconds(wait));
  }
}

std::error_code Camera::Guide(const GuidePulse& pulse) {
  if (std::error_code e = StartGuide(pulse)) return e;
  return GuideWait();
}

std::error_code Camera::Guide(GuideDirection direction, Seconds duration) {
  return Guide(GuidePulse::One(direction, duration));
}

std::error_code Camera::SetOutputs(const Outputs& outputs) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  if (outputs.shutter < 0 || outputs.shutter > 3 || outputs.led < 0 || outputs.led > 3) {
    return Errc::kValueOutOfRange;
  }
  OutputsParams p{Word(outputs.fan ? 1 : 0), Word(outputs.shutter), Word(outputs.led)};
  Lock lock;
  std::error_code e = Run(CmdControlOutputs, &p, nullptr);
  // Remembered only after success, because SetFan, SetShutter and SetLed build their next command
  // from this record.
  if (!e) impl_->outputs = outputs;
  return e;
}

std::error_code Camera::SetFan(bool on) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  // The command carries all three outputs together, so one is changed by sending the other two
  // again. The lock covers reading and sending; without it two threads could undo each other's
  // change.
  Lock lock;
  Outputs o = impl_->outputs;
  o.fan = on;
  return SetOutputs(o);
}

std::error_code Camera::SetShutter(int shutter) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  Lock lock;
  Outputs o = impl_->outputs;
  o.shutter = shutter;
  return SetOutputs(o);
}

std::error_code Camera::SetLed(int led) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  Lock lock;
  Outputs o = impl_->outputs;
  o.led = led;
  return SetOutputs(o);
}

Outputs Camera::outputs() const {
  if (!impl_) return {};
  Lock lock;
  return impl_->outputs;
}

Result<OutputsStatus> Camera::OutputsState() {
  if (!impl_) return Errc::kNotLinked;  // moved from
  Result<int> status = impl_->QueryStatus(CmdControlOutputs);
  if (!status) return status.error();
  OutputsStatus s;
  s.statusByte = *status & 0xFF;
  // The low byte is passed on whole, followed by the fan in bit 8, the shutter in bits 9 and 10
  // and the LED in bits 11 and 12. 0x0B00 means fan on, shutter 1, LED 1.
  s.fanOn = ((*status >> 8) & 1) != 0;
  s.shutterState = (*status >> 9) & 3;
  s.ledState = (*status >> 11) & 3;
  return s;
}

std::error_code Camera::StartPulses(const PulseTrain& train) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  // The camera takes the width and the period in milliseconds; a width of 0
  // makes the period word the number of a preset train.
  const auto ms = [](Seconds t) -> long long {
    const double v = std::round(t.count() * 1000);
    // -1 marks a time that does not fit in 16 bits. NaN fails both comparisons and gets -1 too,
    // which the range test below refuses.
    return v >= 0 && v <= 0xFFFF ? static_cast<long long>(v) : -1;
  };
  const long long width = ms(train.width);
  const long long period = train.width == Seconds(0) ? train.preset : ms(train.period);
  if (train.count < 0 || train.count > 255 || width < 0 || period < 0 || period > 0xFFFF) {
    return Errc::kValueOutOfRange;
  }
  PulseParams p{Word(train.count), Word(static_cast<int>(width)), Word(static_cast<int>(period))};
  return Run(CmdPulses, &p, nullptr);
}

Result<bool> Camera::PulsesRunning() {
  if (!impl_) return Errc::kNotLinked;  // moved from
  Result<int> status = impl_->QueryStatus(CmdPulses);
  if (!status) return status.error();
  return (*status & 1) != 0;
}

// ---- Accessory messages ----

Result<int> Camera::SendAccessoryBytes(std::span<const std::uint8_t> bytes) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  AuxSendParams p{};
  // The size is tested before the copy, which would otherwise run past the fixed array in the
  // packet.
  if (bytes.size() > sizeof p.bytes) return Errc::kValueOutOfRange;
  p.auxCount = Word(static_cast<int>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), p.bytes);
  AuxCountResult r{};
  if (std::error_code e = Run(CmdAuxSend, &p, &r)) return e;
  // This is the count the driver reports back, not the number of bytes passed in, so the caller
  // can compare the two.
  return static_cast<int>(r.count);
}

std::error_code Camera::AccessoryPosition(std::uint16_t axisA, std::uint16_t axisB) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  AuxPositionParams p{axisA, axisB};
  return Run(CmdAuxPosition, &p, nullptr);
}

std::error_code Camera::AccessoryMode(int mode) {
  if (!impl_) return Errc::kNotLinked;  // moved from
  if (mode < 0 || mode > 3) return Errc::kValueOutOfRange;
  AuxModeParams p{Word(mode)};
  return Run(CmdAuxMode, &p, nullptr);
}

Result<bool> Camera::AccessoryHold() {
  if (!impl_) return Errc::kNotLinked;  // moved from
  AuxStatusResult r{};
  if (std::error_code e = Run(CmdAuxStatus, nullptr, &r)) return e;
  return r.holdFlag != 0;
}

}  // namespace corva
