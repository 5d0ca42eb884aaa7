#include "corva_ccd.h"

#include <fitsio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "client_checks.h"
#include "fits_header.h"

namespace corva::indi {
namespace {

constexpr const char* kDeviceName = "Corva CCD";
constexpr const char* kCoolingTab = "Cooling";

// The shortest exposure a client may ask for; the longest is what each CCD's
// timer holds, as the camera layer says.
constexpr double kShortestExposure = 0.01;
// Longest guide pulse a client may ask for; the camera layer sends a pulse
// longer than the relays time at once as several in a row.
constexpr double kLongestPulseMs = 60000;
// How often the countdown, the relays and the cooling are looked at.
constexpr int kCountdownMs = 250;
constexpr double kGuidePollSeconds = 0.02;
constexpr double kGuideRecheckSeconds = 0.002;
constexpr std::uint32_t kCoolingPollMs = 1000;
// A setpoint ramp unless the configuration says otherwise: the cooler is
// brought down by this many degrees per minute.
constexpr double kDefaultRampPerMinute = 5;

// The largest configuration file the driver reads.
constexpr off_t kLargestConfiguration = 1 << 20;

constexpr const char* kDirections[] = {"NORTH", "SOUTH", "EAST", "WEST"};
constexpr const char* kFrameTypes[] = {"LIGHT", "DARK", "BIAS", "FLAT"};

std::string Message(std::error_code e) { return e.message(); }

// Light frames and any frame type not listed here end up as kLight.
FrameType FrameTypeOf(INDI::CCDChip::CCD_FRAME frame) {
  switch (frame) {
    case INDI::CCDChip::DARK_FRAME:
      return FrameType::kDark;
    case INDI::CCDChip::BIAS_FRAME:
      return FrameType::kBias;
    case INDI::CCDChip::FLAT_FRAME:
      return FrameType::kFlat;
    default:
      return FrameType::kLight;
  }
}

// The value a client sends for `element`, or `current`.
double Value(const char* element, double current, double values[], char* names[], int n) {
  // A client may send just some elements of a property. The missing ones take the current value,
  // so the checks see the frame or binning as it would be after the request.
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(names[i], element) == 0) return values[i];
  }
  return current;
}

// The widest binning each way that the CCD's readout modes deliver. The
// modes whose rows per line the caller picks bin along the columns as far
// as the fixed modes do; further only through CORVA_READOUT_MODE.
struct BinningLimits {
  int hor = 1;
  int ver = 1;
};

BinningLimits LimitsOf(const CcdDescription& d) {
  BinningLimits limits;
  for (const ReadoutMode& m : d.modes) {
    limits.hor = std::max(limits.hor, m.xBinning);
    if (!m.rowsPerLineChosen) limits.ver = std::max(limits.ver, m.yBinning);
  }
  return limits;
}

RelayMap RelayMapOf(const INDI::PropertyNumber& p) {
  RelayMap map;
  for (std::size_t i = 0; i < 4; ++i) map.relay[i] = static_cast<int>(std::lround(p[i].getValue()));
  return map;
}

ShutterRule ShutterRuleOf(const INDI::PropertyNumber& p) {
  ShutterRule rule;
  for (std::size_t i = 0; i < 4; ++i) rule.code[i] = static_cast<int>(std::lround(p[i].getValue()));
  return rule;
}

}  // namespace

CorvaCcd::CorvaCcd() {
  // A file-size limit then fails the write of a local copy, which is
  // reported (UploadComplete), instead of killing the driver half-way.
  std::signal(SIGXFSZ, SIG_IGN);
  GuardConfigurationFile();
  setVersion(1, 0);
  primary_.ccd = Ccd::kImaging;
  primary_.chip = &PrimaryCCD;
  primary_.exposureProperty = "CCD_EXPOSURE";
  primary_.frameProperty = "CCD_FRAME";
  primary_.binningProperty = "CCD_BINNING";
  guider_.ccd = Ccd::kTracking;
  guider_.chip = &GuideCCD;
  guider_.exposureProperty = "GUIDER_EXPOSURE";
  guider_.frameProperty = "GUIDER_FRAME";
  guider_.binningProperty = "GUIDER_BINNING";
  for (Exposure* e : {&primary_, &guider_}) {
    e->endTimer.setSingleShot(true);
    e->endTimer.callOnTimeout([this, e] { ReadOutNow(*e, e->generation); });
  }
  countdown_.setInterval(kCountdownMs);
  countdown_.callOnTimeout([this] { Countdown(); });
}

CorvaCcd::~CorvaCcd() { StopCamera(); }

// The configuration is read by the base class, which would block on a pipe
// or read a device for ever: only a regular file of a sane size is read.
// Another one is left alone, and the configuration goes to a file of the
// driver's own for this run.
void CorvaCcd::GuardConfigurationFile() {
  std::string path;
  if (const char* named = std::getenv("INDICONFIG")) {
    path = named;
  } else if (const char* home = std::getenv("HOME")) {
    path = std::string(home) + "/.indi/" + kDeviceName + "_config.xml";
  } else {
    return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // none yet: a save makes it
  if (S_ISREG(st.st_mode) && st.st_size <= kLargestConfiguration) return;
  char dir[] = "/tmp/indi_corva_ccd.XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  const std::string instead = std::string(dir) + "/config.xml";
  setenv("INDICONFIG", instead.c_str(), 1);
  std::fprintf(stderr,
               "indi_corva_ccd: %s is not a regular file of at most %lld bytes: it is not "
               "read, and the configuration is saved to %s for this run\n",
               path.c_str(), static_cast<long long>(kLargestConfiguration), instead.c_str());
}

// Ends what the camera is doing, in a fixed order: the exposures are
// aborted and the relays opened; each worker runs what it holds and takes
// nothing new (a poll that would post its sequel ends there); only then does
// the camera go. Called on the loop, or at the driver's exit.
void CorvaCcd::StopCamera() {
  for (Exposure* e : {&primary_, &guider_}) {
    if (e->active) Abort(*e);
  }
  countdown_.stop();
  if (control_ && source_) {
    control_->Post([this] { (void)camera().StartGuide(GuidePulse{}); });
  }
  for (Worker* w : {primary_.worker.get(), guider_.worker.get(), control_.get()}) {
    if (w != nullptr) w->Stop();
  }
  primary_.worker.reset();
  guider_.worker.reset();
  control_.reset();
  source_.reset();
}

const char* CorvaCcd::getDefaultName() { return kDeviceName; }

bool CorvaCcd::initProperties() {
  INDI::CCD::initProperties();

  for (std::size_t i = 0; i < Kinds().size(); ++i) {
    const KindNames& k = Kinds()[i];
    kindSP_[i].fill(std::string(k.element).c_str(), std::string(k.name).c_str(),
                    static_cast<int>(k.kind) == sim::kDefaultKind ? ISS_ON : ISS_OFF);
  }
  kindSP_.fill(getDeviceName(), "CORVA_SIM_KIND", "Simulated kind", CONNECTION_TAB, IP_RW,
               ISR_1OFMANY, 60, IPS_IDLE);
  // The simulated camera's telescope on its mount: the sky its CCDs see
  // moves, and the guide pulses move it back.
  const sim::MountOptions mount;
  mountNP_[0].fill("FOCAL_LENGTH", "Focal length (mm)", "%.0f", 1, 100000, 0, mount.focalLengthMm);
  mountNP_[1].fill("DRIFT_RA", "Drift RA (\"/s)", "%.3f", -100, 100, 0,
                   mount.driftRaArcsecPerSecond);
  mountNP_[2].fill("DRIFT_DEC", "Drift Dec (\"/s)", "%.3f", -100, 100, 0,
                   mount.driftDecArcsecPerSecond);
  mountNP_[3].fill("PE_AMPLITUDE", "Periodic error (\")", "%.2f", 0, 3600, 0,
                   mount.periodicErrorArcsec);
  mountNP_[4].fill("PE_PERIOD", "Periodic error period (s)", "%.0f", 1, 1e6, 0,
                   mount.periodicErrorSeconds);
  mountNP_[5].fill("RANDOM_WALK", "Random walk (\"/sqrt s)", "%.3f", 0, 60, 0,
                   mount.randomWalkArcsec);
  mountNP_[6].fill("SEEING", "Seeing jitter (\" rms)", "%.2f", 0, 60, 0, mount.seeingArcsec);
  mountNP_[7].fill("GUIDE_RATE", "Guide rate (x sidereal)", "%.2f", 0, 10, 0, mount.guideRate);
  mountNP_[8].fill("ROTATION", "Camera angle (deg)", "%.1f", -360, 360, 0, mount.rotationDegrees);
  mountNP_[9].fill("DEC_BACKLASH", "Dec backlash (\")", "%.1f", 0, 3600, 0,
                   mount.decBacklashArcsec);
  mountNP_.fill(getDeviceName(), "CORVA_SIM_MOUNT", "Simulated mount", CONNECTION_TAB, IP_RW, 60,
                IPS_IDLE);
  portTP_[0].fill("PORT", "Device or base", "/dev/parport0");
  portTP_.fill(getDeviceName(), "CORVA_PORT", "Parallel port", CONNECTION_TAB, IP_RW, 60, IPS_IDLE);
  // How the port's registers are reached: the processor's in and out (root
  // or CAP_SYS_RAWIO), the kernel's ppdev device, or direct where permitted.
  portAccessSP_[0].fill("AUTO", "Direct where permitted, else ppdev", ISS_ON);
  portAccessSP_[1].fill("DIRECT", "Direct (in and out)", ISS_OFF);
  portAccessSP_[2].fill("PPDEV", "ppdev", ISS_OFF);
  portAccessSP_.fill(getDeviceName(), "CORVA_PORT_ACCESS", "Port access", CONNECTION_TAB, IP_RW,
                     ISR_1OFMANY, 60, IPS_IDLE);

  calibrationSP_[0].fill("CAL_NONE", "None (raw units)", ISS_ON);
  calibrationSP_[1].fill("CAL_THERMISTOR", "Thermistor", ISS_OFF);
  calibrationSP_[2].fill("CAL_LINEAR", "Linear", ISS_OFF);
  calibrationSP_.fill(getDeviceName(), "CORVA_CALIBRATION", "Temperature calibration", kCoolingTab,
                      IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
  thermistorNP_[0].fill("R25_OHMS", "R at 25 °C (ohm)", "%.0f", 1, 1e7, 0, 10000);
  thermistorNP_[1].fill("BETA_K", "Beta (K)", "%.0f", 1, 100000, 0, 3950);
  thermistorNP_[2].fill("SERIES_OHMS", "Series resistor (ohm)", "%.0f", 1, 1e7, 0, 10000);
  thermistorNP_[3].fill("FULL_SCALE", "Full scale (units)", "%.0f", 1, 65536, 0, 4096);
  thermistorNP_.fill(getDeviceName(), "CORVA_THERMISTOR", "Thermistor", kCoolingTab, IP_RW, 60,
                     IPS_IDLE);
  linearNP_[0].fill("OFFSET_C", "°C at reading 0", "%.4f", -1000, 1000, 0, 0);
  linearNP_[1].fill("C_PER_UNIT", "°C per unit", "%.6f", -10, 10, 0, 0);
  linearNP_.fill(getDeviceName(), "CORVA_LINEAR", "Linear", kCoolingTab, IP_RW, 60, IPS_IDLE);

  fanSP_[0].fill("FAN_ON", "On", ISS_ON);
  fanSP_[1].fill("FAN_OFF", "Off", ISS_OFF);
  fanSP_.fill(getDeviceName(), "CORVA_FAN", "Fan", MAIN_CONTROL_TAB, IP_RW, ISR_1OFMANY, 60,
              IPS_IDLE);
  ledSP_[0].fill("LED_ON", "On", ISS_ON);
  ledSP_[1].fill("LED_OFF", "Off", ISS_OFF);
  ledSP_.fill(getDeviceName(), "CORVA_LED", "LED", MAIN_CONTROL_TAB, IP_RW, ISR_1OFMANY, 60,
              IPS_IDLE);
  coolerSP_[0].fill("COOLER_ON", "On", ISS_OFF);
  coolerSP_[1].fill("COOLER_OFF", "Off", ISS_ON);
  coolerSP_.fill(getDeviceName(), "CCD_COOLER", "Cooler", MAIN_CONTROL_TAB, IP_RW, ISR_1OFMANY, 60,
                 IPS_IDLE);
  coolerPowerNP_[0].fill("CCD_COOLER_VALUE", "Power (%)", "%.1f", 0, 100, 0, 0);
  coolerPowerNP_.fill(getDeviceName(), "CCD_COOLER_POWER", "Cooler power", MAIN_CONTROL_TAB, IP_RO,
                      60, IPS_IDLE);
  coolingRawNP_[0].fill("CCD_READING", "CCD sensor", "%.0f", 0, 65535, 0, 0);
  coolingRawNP_[1].fill("AMBIENT_READING", "Ambient sensor", "%.0f", 0, 65535, 0, 0);
  coolingRawNP_[2].fill("SETPOINT", "Setpoint", "%.0f", 0, 65535, 0, 0);
  coolingRawNP_.fill(getDeviceName(), "CORVA_COOLING_RAW", "Raw readings", kCoolingTab, IP_RO, 60,
                     IPS_IDLE);
  rawSetpointNP_[0].fill("SETPOINT", "Setpoint (units)", "%.0f", 0, 4095, 1, 2048);
  rawSetpointNP_.fill(getDeviceName(), "CORVA_RAW_SETPOINT", "Regulate to", kCoolingTab, IP_RW, 60,
                      IPS_IDLE);

  PrimaryCCD.setMinMaxStep("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", kShortestExposure,
                           corva::LongestExposure(corva::Ccd::kImaging).count(), 1, false);
  GuideCCD.setMinMaxStep("GUIDER_EXPOSURE", "GUIDER_EXPOSURE_VALUE", kShortestExposure,
                         corva::LongestExposure(corva::Ccd::kTracking).count(), 1, false);
  TemperatureRampNP[RAMP_SLOPE].setValue(kDefaultRampPerMinute);

  addCaptureFormat(CaptureFormat{"INDI_MONO", "Mono", 16, true, true});
  // How the relays and the shutter are wired: the camera layer's defaults
  // until the configuration says otherwise.
  const RelayMap relays;
  for (std::size_t i = 0; i < 4; ++i) {
    relayMapNP_[i].fill(kDirections[i], (std::string(kDirections[i]) + " relay").c_str(), "%.0f", 0,
                        3, 1, relays.relay[i]);
  }
  relayMapNP_.fill(getDeviceName(), "CORVA_RELAY_MAP", "Relays", OPTIONS_TAB, IP_RW, 60, IPS_IDLE);
  const ShutterRule shutter;
  for (std::size_t i = 0; i < 4; ++i) {
    shutterCodesNP_[i].fill(kFrameTypes[i], kFrameTypes[i], "%.0f", 0, 3, 1, shutter.code[i]);
  }
  shutterCodesNP_.fill(getDeviceName(), "CORVA_SHUTTER_CODES", "Shutter codes", OPTIONS_TAB, IP_RW,
                       60, IPS_IDLE);

  SetCCDCapability(CCD_CAN_ABORT | CCD_CAN_BIN | CCD_CAN_SUBFRAME | CCD_HAS_ST4_PORT |
                   CCD_HAS_GUIDE_HEAD | CCD_HAS_SHUTTER);
  addAuxControls();
  // Without a configuration the driver runs the simulated camera; the
  // standard SIMULATION switch off takes the camera on the parallel port.
  setSimulation(true);
  return true;
}

void CorvaCcd::ISGetProperties(const char* dev) {
  // The base class defines every property registered so far to the client
  // that asks. Ours are registered at the first request, when the
  // configuration is read too: read again, it would undo a later choice.
  INDI::CCD::ISGetProperties(dev);
  if (configLoaded_) return;
  configLoaded_ = true;
  defineProperty(kindSP_);
  defineProperty(mountNP_);
  defineProperty(portTP_);
  defineProperty(portAccessSP_);
  defineProperty(calibrationSP_);
  defineProperty(thermistorNP_);
  defineProperty(linearNP_);
  defineProperty(relayMapNP_);
  defineProperty(shutterCodesNP_);
  for (const char* name : {"SIMULATION", "CORVA_SIM_KIND", "CORVA_SIM_MOUNT", "CORVA_PORT",
                           "CORVA_PORT_ACCESS", "CORVA_CALIBRATION", "CORVA_THERMISTOR",
                           "CORVA_LINEAR", "CORVA_RELAY_MAP", "CORVA_SHUTTER_CODES"}) {
    loadConfig(true, name);
  }
}

// The base class goes first, since the chip parameters and limits below are written into
// properties it defines.
bool CorvaCcd::updateProperties() {
  INDI::CCD::updateProperties();
  if (isConnected()) {
    SetChipParams();
    DefineCameraProperties();
    // The ramp property is defined only while there is a cooler capability, so its saved slope is
    // read here and not with the other settings at the first request.
    if (HasCooler()) loadConfig(true, TemperatureRampNP.getName());
    // Starts the cooling poll; TimerHit arms the timer again for as long as the driver is
    // connected.
    SetTimer(kCoolingPollMs);
  } else {
    DeleteCameraProperties();
  }
  return true;
}

// The chips' sizes, once the base class has defined their properties.
void CorvaCcd::SetChipParams() {
  const CcdDescription& imaging = identity_.ccds.front();
  SetCCDParams(imaging.width, imaging.height, 16, static_cast<float>(imaging.pixelWidthMicrons),
               static_cast<float>(imaging.pixelHeightMicrons));
  const BinningLimits primary = LimitsOf(imaging);
  PrimaryCCD.setMinMaxStep("CCD_BINNING", "HOR_BIN", 1, primary.hor, 1, true);
  PrimaryCCD.setMinMaxStep("CCD_BINNING", "VER_BIN", 1, primary.ver, 1, true);
  if (const CcdDescription* tracking = Describe(Ccd::kTracking)) {
    SetGuiderParams(tracking->width, tracking->height, 16,
                    static_cast<float>(tracking->pixelWidthMicrons),
                    static_cast<float>(tracking->pixelHeightMicrons));
    const BinningLimits guide = LimitsOf(*tracking);
    GuideCCD.setMinMaxStep("GUIDER_BINNING", "HOR_BIN", 1, guide.hor, 1, true);
    GuideCCD.setMinMaxStep("GUIDER_BINNING", "VER_BIN", 1, guide.ver, 1, true);
  }
}

// The readout mode switch must have been filled by BuildReadoutModes before this, as its elements
// depend on the connected camera.
void CorvaCcd::DefineCameraProperties() {
  defineProperty(readoutModeSP_);
  defineProperty(fanSP_);
  defineProperty(ledSP_);
  defineProperty(coolerSP_);
  defineProperty(coolerPowerNP_);
  defineProperty(coolingRawNP_);
  defineProperty(rawSetpointNP_);
}

void CorvaCcd::DeleteCameraProperties() {
  // The same seven properties that DefineCameraProperties defines, by name. One added there must
  // be added here too, or clients keep it after a disconnect.
  for (const char* name : {"CORVA_READOUT_MODE", "CORVA_FAN", "CORVA_LED", "CCD_COOLER",
                           "CCD_COOLER_POWER", "CORVA_COOLING_RAW", "CORVA_RAW_SETPOINT"}) {
    deleteProperty(name);
  }
}

// Null when the camera has no such CCD; callers use that as the test for whether the CCD exists.
const CcdDescription* CorvaCcd::Describe(Ccd ccd) const { return identity_.Find(ccd); }

// ---- Connection ------------------------------------------------------------------

bool CorvaCcd::Connect() {
  ConnectionOptions where;
  if (!isSimulation()) {
    constexpr PortAccess kAccesses[] = {PortAccess::kAuto, PortAccess::kDirect, PortAccess::kPpdev};
    const int access = std::max(portAccessSP_.findOnSwitchIndex(), 0);
    where.port = portTP_[0].getText();
    where.portAccess = kAccesses[static_cast<std::size_t>(access)];
  } else {
    const auto index = static_cast<std::size_t>(std::max(kindSP_.findOnSwitchIndex(), 0));
    where.simulated = sim::BenchCameraOptions::Of(static_cast<int>(Kinds()[index].kind));
    // Exposures and guide pulses in real time, as people watch them.
    where.simulated.paced = true;
    where.simulated.mount = MountOf();
  }
  OpenedConnection opened = corva::Connect(where);
  if (!opened.report.empty()) LOGF_INFO("%s", opened.report.c_str());
  if (!opened.connection) {
    LOGF_ERROR("Cannot connect: %s", opened.error.c_str());
    return false;
  }
  source_ = std::move(opened.connection);
  identity_ = camera().identity();
  calibration_ = MakeCalibration();
  camera().SetTemperatureCalibration(calibration_);
  (void)camera().SetRelayMap(RelayMapOf(relayMapNP_));
  (void)camera().SetShutterRule(ShutterRuleOf(shutterCodesNP_));

  std::uint32_t caps = CCD_CAN_ABORT | CCD_CAN_BIN | CCD_CAN_SUBFRAME | CCD_HAS_ST4_PORT;
  if (identity_.DualCcd()) caps |= CCD_HAS_GUIDE_HEAD | CCD_HAS_SHUTTER;
  if (calibration_) caps |= CCD_HAS_COOLER;
  SetCapability(caps);
  primary_.mode = 0;
  primary_.rowsPerLine = 1;
  guider_.mode = 0;
  BuildReadoutModes();

  primary_.worker = std::make_unique<Worker>();
  guider_.worker = std::make_unique<Worker>();
  control_ = std::make_unique<Worker>();
  guideEnd_.fill(0);
  axisBusy_.fill(false);
  guidePolling_ = false;
  LOGF_INFO("Connected to %s: %s.", source_->Describe().c_str(), identity_.name.c_str());
  if (!calibration_) {
    LOG_INFO("No temperature calibration is set: the cooling shows raw sensor units only.");
  }
  return true;
}

// Every exposure and pulse ends with the connection: an exposure under way
// turns Alert, a pulse Idle, so that a client waiting for either hears of
// it, and a later connection starts from nothing.
bool CorvaCcd::Disconnect() {
  const bool exposing[2] = {primary_.active, guider_.active};
  StopCamera();
  for (Exposure* e : {&primary_, &guider_}) {
    if (!exposing[e == &primary_ ? 0 : 1]) continue;
    LOGF_WARN("The %s CCD's exposure ended: the camera was disconnected.",
              std::string(CcdName(e->ccd)).c_str());
    e->chip->setExposureFailed();
  }
  for (const char* name : {"TELESCOPE_TIMED_GUIDE_NS", "TELESCOPE_TIMED_GUIDE_WE"}) {
    INDI::PropertyNumber p = getNumber(name);
    if (!p.isValid() || p.getState() != IPS_BUSY) continue;
    for (auto& n : p) n.setValue(0);
    p.setState(IPS_IDLE);
    p.apply("The guide pulse ended: the camera was disconnected.");
  }
  LOG_INFO("Disconnected.");
  return true;
}

// Entry i of the switch stands for entry i of the imaging CCD's modes; ISNewSwitch relies on that
// to turn the chosen index back into a mode.
void CorvaCcd::BuildReadoutModes() {
  const CcdDescription& imaging = identity_.ccds.front();
  readoutModeSP_.resize(imaging.modes.size());
  for (std::size_t i = 0; i < imaging.modes.size(); ++i) {
    const ReadoutMode& m = imaging.modes[i];
    // A mode 2 that bins 3 x 3 reads "2: 3 x 3"; one whose rows per line the client chooses ends
    // in "rows". The element name MODE_2 is what UpdateCCDBin looks up.
    std::string label = std::to_string(m.mode) + ": " + std::to_string(m.xBinning) + " x " +
                        (m.rowsPerLineChosen ? std::string("rows") : std::to_string(m.yBinning));
    if (m.linesSummed > 1) label += ", " + std::to_string(m.linesSummed) + " lines summed";
    readoutModeSP_[i].fill("MODE_" + std::to_string(m.mode), label,
                           m.mode == primary_.mode ? ISS_ON : ISS_OFF);
  }
  readoutModeSP_.fill(getDeviceName(), "CORVA_READOUT_MODE", "Readout mode", IMAGE_SETTINGS_TAB,
                      IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
}

// ---- Temperature calibration ---------------------------------------------------

std::shared_ptr<const TemperatureCalibration> CorvaCcd::MakeCalibration() const {
  switch (calibrationSP_.findOnSwitchIndex()) {
    case 1:
      return std::make_shared<ThermistorCalibration>(ThermistorCalibration::Parameters{
          thermistorNP_[0].getValue(), thermistorNP_[1].getValue(), thermistorNP_[2].getValue(),
          thermistorNP_[3].getValue()});
    case 2:
      return std::make_shared<LinearCalibration>(linearNP_[0].getValue(), linearNP_[1].getValue());
    default:
      return nullptr;
  }
}

// Without a connection the calibration is just remembered. With one, the job captures its own
// shared pointer, so a further change before the job runs cannot alter what it passes on.
void CorvaCcd::ApplyCalibration() {
  calibration_ = MakeCalibration();
  if (!isConnected()) return;
  Control([calibration = calibration_](Camera& c) { c.SetTemperatureCalibration(calibration); });
  UpdateCoolerCapability();
}

// Setting the capability sends the driver's information to the clients
// again, which they take as the device announcing itself anew: only a
// change is sent.
void CorvaCcd::SetCapability(std::uint32_t caps) {
  if (caps != GetCCDCapability()) SetCCDCapability(caps);
}

// CCD_TEMPERATURE is there only while the camera's readings have a meaning
// in degrees Celsius.
void CorvaCcd::UpdateCoolerCapability() {
  const bool had = HasCooler();
  std::uint32_t caps = GetCCDCapability() & ~static_cast<std::uint32_t>(CCD_HAS_COOLER);
  if (calibration_) caps |= CCD_HAS_COOLER;
  SetCapability(caps);
  if (had && !calibration_) {
    deleteProperty(TemperatureNP.name);
    deleteProperty(TemperatureRampNP.getName());
  } else if (!had && calibration_) {
    defineProperty(&TemperatureNP);
    defineProperty(TemperatureRampNP);
    loadConfig(true, TemperatureRampNP.getName());
  }
}

// ---- Exposures -------------------------------------------------------------------

ReadoutRequest CorvaCcd::RequestFor(const Exposure& e) const {
  ReadoutRequest r;
  r.mode = e.mode;
  r.rowsPerLine = e.rowsPerLine;
  const int bx = std::max(e.chip->getBinX(), 1);
  const int by = std::max(e.chip->getBinY(), 1);
  r.window = Window{e.chip->getSubX() / bx, e.chip->getSubY() / by, e.chip->getSubW() / bx,
                    e.chip->getSubH() / by};
  return r;
}

bool CorvaCcd::StartExposure(float duration) { return Start(primary_, duration); }
bool CorvaCcd::StartGuideExposure(float duration) { return Start(guider_, duration); }

bool CorvaCcd::AbortExposure() {
  Abort(primary_);
  return true;
}
bool CorvaCcd::AbortGuideExposure() {
  Abort(guider_);
  return true;
}

bool CorvaCcd::Start(Exposure& e, double seconds) {
  // The base class starts the next exposure of a loop from the thread that
  // uploads the last image: the start belongs to the loop, which owns every
  // exposure's state and timer.
  if (std::this_thread::get_id() != loopThread_) {
    Exposure* target = &e;
    loop_.Post([this, target, seconds] {
      if (!Start(*target, seconds)) target->chip->setExposureFailed();
    });
    return true;
  }
  if (!source_ || !Describe(e.ccd)) {
    LOG_ERROR("The camera is not connected.");
    return false;
  }
  if (e.active) Abort(e);
  ReadoutRequest request = RequestFor(e);
  // A frame narrower than one binned pixel would read as the whole CCD.
  if (request.window->width < 1 || request.window->height < 1) {
    LOGF_ERROR("Cannot expose: the frame of %d x %d pixels holds no %d x %d binned pixel.",
               e.chip->getSubW(), e.chip->getSubH(), e.chip->getBinX(), e.chip->getBinY());
    return false;
  }
  if (Result<ReadoutShape> shape = camera().Shape(e.ccd, request); !shape) {
    LOGF_ERROR("Cannot expose: %s", Message(shape.error()).c_str());
    return false;
  }
  const std::uint64_t generation = ++e.generation;
  e.active = true;
  e.waiting = false;
  e.seconds = seconds;
  e.cancel->store(false);
  e.chip->setExposureDuration(seconds);
  if (&e == &primary_) {
    InExposure = true;
  } else {
    InGuideExposure = true;
  }
  ExposureRequest exposure;
  exposure.duration = corva::Seconds(seconds);
  exposure.frame = FrameTypeOf(e.chip->getFrameType());
  Exposure* target = &e;
  e.worker->Post([this, target, exposure, generation] {
    std::error_code error = camera().StartExposure(target->ccd, exposure);
    loop_.Post([this, target, generation, error] { ExposureStarted(*target, generation, error); });
  });
  return true;
}

// The wall-clock timer starts only after the camera has accepted the exposure, so time spent
// queued behind an abort does not shorten it.
void CorvaCcd::ExposureStarted(Exposure& e, std::uint64_t generation, std::error_code error) {
  if (generation != e.generation || !e.active) return;
  if (error) {
    Fail(e, "Cannot start the exposure: " + Message(error));
    return;
  }
  e.waiting = true;
  e.end = std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(e.seconds));
  // Seconds become whole milliseconds: 2.5 s starts the timer with 2500.
  e.endTimer.start(static_cast<int>(std::lround(e.seconds * 1000)));
  if (!countdown_.isActive()) countdown_.start();
}

// One timer serves both CCDs. It stops itself when neither is waiting, and ExposureStarted starts
// it again.
void CorvaCcd::Countdown() {
  bool any = false;
  for (Exposure* e : {&primary_, &guider_}) {
    if (!e->active || !e->waiting) continue;
    any = true;
    const double left =
        std::chrono::duration<double>(e->end - std::chrono::steady_clock::now()).count();
    // 0 is shown once the readout begins.
    if (left > 0) e->chip->setExposureLeft(left);
  }
  if (!any) countdown_.stop();
}

// The exposure's time is up on the loop's timer: the CCD's worker waits for
// the camera to report it complete on its own clock, ends it and reads it out.
void CorvaCcd::ReadOutNow(Exposure& e, std::uint64_t generation) {
  if (generation != e.generation || !e.active) return;
  e.waiting = false;
  ReadoutRequest request = RequestFor(e);
  auto lines = std::make_shared<ReadoutLines>();
  e.lines = lines;
  request.progress = [this, cancel = e.cancel, lines](int done, int all) {
    lines->done = done;
    lines->all = all;
    return !cancel->load();
  };
  Exposure* target = &e;
  e.worker->Post([this, target, generation, request, lines, cancel = e.cancel] {
    Camera& c = camera();
    Result<Image> image = Errc::kCancelled;
    if (!cancel->load()) {
      std::error_code error = c.WaitForExposure(target->ccd);
      if (!error && !cancel->load()) error = c.EndExposure(target->ccd);
      if (!error && cancel->load()) error = Errc::kCancelled;
      if (!error) {
        // The countdown shows 0 once the lines come off the CCD.
        loop_.Post([this, target, generation] {
          if (generation == target->generation && target->active) target->chip->setExposureLeft(0);
        });
      }
      image = error ? Result<Image>(error) : c.ReadOut(target->ccd, request);
      if (!image && image.error() == make_error_code(Errc::kCancelled) && lines->all > 0) {
        const int done = lines->done;
        const int all = lines->all;
        const int asked = lines->abortedAfter;
        loop_.Post([this, done, all, asked] {
          LOGF_INFO("The readout stopped after line %d of %d; the abort came after line %d.", done,
                    all, asked);
        });
      }
    }
    loop_.Post([this, target, generation, image = std::move(image)]() mutable {
      Deliver(*target, generation, std::move(image));
    });
  });
}

void CorvaCcd::Deliver(Exposure& e, std::uint64_t generation, Result<Image> image) {
  if (generation != e.generation || !e.active) return;  // aborted meanwhile
  if (!image) {
    Fail(e, "The readout failed: " + Message(image.error()));
    return;
  }
  INDI::CCDChip& chip = *e.chip;
  const int width = chip.getSubW() / std::max(chip.getBinX(), 1);
  const int height = chip.getSubH() / std::max(chip.getBinY(), 1);
  if (image->width != width || image->height != height) {
    Fail(e, "The camera delivered " + std::to_string(image->width) + " x " +
                std::to_string(image->height) + " pixels for a frame of " + std::to_string(width) +
                " x " + std::to_string(height));
    return;
  }
  bool frameless = false;
  {
    std::lock_guard lock(ccdBufferLock);
    const std::size_t bytes = image->pixels.size() * sizeof(std::uint16_t);
    if (static_cast<std::size_t>(chip.getFrameBufferSize()) < bytes) {
      chip.setFrameBufferSize(static_cast<std::uint32_t>(bytes));
    }
    // The base class's buffer lives in shared memory, which a limit on the
    // process's files or memory can refuse it.
    if (chip.getFrameBuffer() == nullptr ||
        static_cast<std::size_t>(chip.getFrameBufferSize()) < bytes) {
      frameless = true;
    } else {
      std::memcpy(chip.getFrameBuffer(), image->pixels.data(), bytes);
      // The header goes with the pixels: the base class writes the file on
      // a thread of its own, while the next exposure may already start.
      std::lock_guard header(headerLock_);
      e.delivered =
          Delivered{image->metadata, Window{image->x, image->y, image->width, image->height}};
    }
  }
  if (frameless) {
    Fail(e, "There is no memory for the image's " +
                std::to_string(image->pixels.size() * sizeof(std::uint16_t)) + " bytes.");
    return;
  }
  e.active = false;
  if (&e == &primary_) {
    InExposure = false;
  } else {
    InGuideExposure = false;
  }
  ExposureComplete(&chip);
}

// The common end for a failed start, a failed readout and a frame of the wrong size. The
// generation stays the same; clearing `active` is what makes late posts of this exposure return
// early.
void CorvaCcd::Fail(Exposure& e, const std::string& message) {
  e.active = false;
  e.waiting = false;
  e.endTimer.stop();
  if (&e == &primary_) {
    InExposure = false;
  } else {
    InGuideExposure = false;
  }
  LOGF_ERROR("%s", message.c_str());
  e.chip->setExposureFailed();
  Exposure* target = &e;
  if (e.worker) {
    // Brings the camera back from whatever state the failure left. The result is ignored, as the
    // client has already been told of the failure.
    e.worker->Post([this, target] { (void)camera().AbortExposure(target->ccd); });
  }
}

// Stops the exposure wherever it is: the timer, the readout after the line
// being read, and the camera's exposure.
void CorvaCcd::Abort(Exposure& e) {
  // Posts already on their way now carry an old number, so they are dropped even if a new exposure
  // makes `active` true again before they arrive.
  ++e.generation;
  e.cancel->store(true);
  // Read after the flag is up: the readout then stops after this line or the next.
  if (e.lines) e.lines->abortedAfter = e.lines->done.load();
  e.lines.reset();
  e.endTimer.stop();
  const bool wasActive = e.active;
  e.active = false;
  e.waiting = false;
  if (&e == &primary_) {
    InExposure = false;
  } else {
    InGuideExposure = false;
  }
  // Without a worker there is no connection, and resetting the flags above was enough.
  if (!e.worker) return;
  Exposure* target = &e;
  auto cancel = e.cancel;
  // A fresh flag for the next exposure; the readout being stopped keeps
  // the one it was given.
  e.cancel = std::make_shared<std::atomic<bool>>(false);
  // Queued behind the readout that is being stopped, so the camera's abort follows it and does not
  // cut into it. The lambda's copy of wasActive matters, since e.active is already false.
  e.worker->Post([this, target, wasActive, cancel] {
    if (!wasActive) return;
    std::error_code error = camera().AbortExposure(target->ccd);
    if (error) {
      std::string text = "Aborting the exposure: " + Message(error);
      loop_.Post([this, text] { LOGF_WARN("%s", text.c_str()); });
    }
  });
}

// ---- Frame and binning --------------------------------------------------------

void CorvaCcd::Refuse(const char* property, const std::string& message) {
  INDI::PropertyNumber p = getNumber(property);
  if (!p.isValid()) {
    LOGF_ERROR("%s", message.c_str());
    return;
  }
  p.setState(IPS_ALERT);
  p.apply("%s", message.c_str());
}

bool CorvaCcd::RefuseFrame(Exposure& e, double values[], char* names[], int n) {
  const CcdDescription* d = Describe(e.ccd);
  if (d == nullptr) return false;
  if (e.active) {
    Refuse(e.frameProperty, "The frame cannot change while the CCD exposes or reads out.");
    return true;
  }
  INDI::CCDChip& chip = *e.chip;
  const double x = Value("X", chip.getSubX(), values, names, n);
  const double y = Value("Y", chip.getSubY(), values, names, n);
  const double w = Value("WIDTH", chip.getSubW(), values, names, n);
  const double h = Value("HEIGHT", chip.getSubH(), values, names, n);
  std::string problem;
  const std::string size = std::to_string(d->width) + " x " + std::to_string(d->height);
  if (x < 0 || y < 0) {
    problem = "X and Y must be 0 or more";
  } else if (w < 1 || h < 1) {
    problem = "WIDTH and HEIGHT must be at least 1";
  } else if (x + w > d->width) {
    problem = "X + WIDTH = " + NumberText(x + w) + " must be at most " + std::to_string(d->width);
  } else if (y + h > d->height) {
    problem = "Y + HEIGHT = " + NumberText(y + h) + " must be at most " + std::to_string(d->height);
  } else if (w < chip.getBinX() || h < chip.getBinY()) {
    problem = "the frame must hold at least one binned pixel";
  }
  if (problem.empty()) return false;
  Refuse(e.frameProperty, "Frame " + NumberText(x) + ", " + NumberText(y) + ", " + NumberText(w) +
                              " x " + NumberText(h) + " does not fit the " + size +
                              " pixel CCD: " + problem + ".");
  return true;
}

std::optional<std::pair<int, int>> CorvaCcd::ModeFor(Ccd ccd, int hor, int ver) const {
  const CcdDescription* d = Describe(ccd);
  if (d == nullptr) return std::nullopt;
  for (const ReadoutMode& m : d->modes) {
    if (!m.rowsPerLineChosen && m.linesSummed == 1 && m.xBinning == hor && m.yBinning == ver) {
      return std::pair{m.mode, 1};
    }
  }
  const int most = LimitsOf(*d).ver;
  for (const ReadoutMode& m : d->modes) {
    if (m.rowsPerLineChosen && m.xBinning == hor && ver >= 1 && ver <= most) {
      return std::pair{m.mode, ver};
    }
  }
  return std::nullopt;
}

std::string CorvaCcd::BinningsOffered(Ccd ccd) const {
  const CcdDescription* d = Describe(ccd);
  std::string text;
  if (d == nullptr) return text;
  for (const ReadoutMode& m : d->modes) {
    if (m.linesSummed != 1) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(m.xBinning) + " x " +
            (m.rowsPerLineChosen ? "1 to " + std::to_string(LimitsOf(*d).ver)
                                 : std::to_string(m.yBinning));
  }
  return text;
}

bool CorvaCcd::RefuseBinning(Exposure& e, double values[], char* names[], int n) {
  if (Describe(e.ccd) == nullptr) return false;
  if (e.active) {
    Refuse(e.binningProperty, "The binning cannot change while the CCD exposes or reads out.");
    return true;
  }
  const double hor = Value("HOR_BIN", e.chip->getBinX(), values, names, n);
  const double ver = Value("VER_BIN", e.chip->getBinY(), values, names, n);
  const bool whole = hor == std::floor(hor) && ver == std::floor(ver);
  if (whole && hor >= 1 && ver >= 1 && hor <= 255 && ver <= 255 &&
      ModeFor(e.ccd, static_cast<int>(hor), static_cast<int>(ver))) {
    return false;
  }
  Refuse(e.binningProperty, "Binning " + NumberText(hor) + " x " + NumberText(ver) +
                                " is not offered by the " + std::string(CcdName(e.ccd)) +
                                " CCD; it reads " + BinningsOffered(e.ccd) + ".");
  return true;
}

// Stores the frame in the chip and does not touch the camera; RequestFor reads it when an exposure
// starts and again for the readout.
bool CorvaCcd::UpdateCCDFrame(int x, int y, int w, int h) {
  PrimaryCCD.setFrame(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                      static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  return true;
}

bool CorvaCcd::UpdateGuiderFrame(int x, int y, int w, int h) {
  GuideCCD.setFrame(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                    static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  return true;
}

// Keeps three things in step: the mode and rows used by RequestFor, the chip's binning, and the
// readout mode switch shown to clients. ISNewSwitch does the same in the other direction when a
// client picks a mode.
bool CorvaCcd::UpdateCCDBin(int hor, int ver) {
  auto mode = ModeFor(Ccd::kImaging, hor, ver);
  if (!mode) return false;
  primary_.mode = mode->first;
  primary_.rowsPerLine = mode->second;
  PrimaryCCD.setBin(static_cast<std::uint8_t>(hor), static_cast<std::uint8_t>(ver));
  if (readoutModeSP_.size() > 0) {
    readoutModeSP_.reset();
    if (auto* s =
            readoutModeSP_.findWidgetByName(("MODE_" + std::to_string(mode->first)).c_str())) {
      s->setState(ISS_ON);
    }
    readoutModeSP_.setState(IPS_OK);
    readoutModeSP_.apply();
  }
  return true;
}

bool CorvaCcd::UpdateGuiderBin(int hor, int ver) {
  auto mode = ModeFor(Ccd::kTracking, hor, ver);
  if (!mode) return false;
  // The tracking CCD has no readout mode switch, so there is nothing further to bring into line.
  guider_.mode = mode->first;
  guider_.rowsPerLine = mode->second;
  GuideCCD.setBin(static_cast<std::uint8_t>(hor), static_cast<std::uint8_t>(ver));
  return true;
}

// ---- Guiding -------------------------------------------------------------------------

bool CorvaCcd::RefuseGuide(const char* name, double values[], int n) {
  bool any = false;
  for (int i = 0; i < n; ++i) {
    if (values[i] < 0 || values[i] > kLongestPulseMs || std::isnan(values[i])) {
      Refuse(name, "A guide pulse of " + NumberText(values[i]) +
                       " ms is out of range: it lasts 1 to " + NumberText(kLongestPulseMs) +
                       " ms.");
      return true;
    }
    any = any || values[i] > 0;
  }
  if (!any) {
    Refuse(name, "A guide pulse of 0 ms moves nothing: it lasts 1 to " +
                     NumberText(kLongestPulseMs) + " ms.");
    return true;
  }
  return false;
}

// Each direction returns Busy at once; the axis turns Ok later, when PollGuide finds the pulse
// over.
IPState CorvaCcd::GuideNorth(uint32_t ms) { return Guide(GuideDirection::kNorth, ms); }
IPState CorvaCcd::GuideSouth(uint32_t ms) { return Guide(GuideDirection::kSouth, ms); }
IPState CorvaCcd::GuideEast(uint32_t ms) { return Guide(GuideDirection::kEast, ms); }
IPState CorvaCcd::GuideWest(uint32_t ms) { return Guide(GuideDirection::kWest, ms); }

void CorvaCcd::Control(std::function<void(Camera&)> job) {
  if (!control_ || !source_) return;
  control_->Post([this, job = std::move(job)] {
    // One unit between two lines of a readout: the job's calls (a guide
    // pulse reads the clock, then starts the relays) go in together.
    DriverLock unit;
    job(camera());
  });
}

// The relays of both axes run at once: a pulse on one axis is sent with what
// is left of the other's, so that neither cuts the other short.
IPState CorvaCcd::Guide(GuideDirection direction, std::uint32_t ms) {
  if (!source_) return IPS_ALERT;
  const auto d = static_cast<std::size_t>(direction);
  const std::size_t opposite = d ^ 1;  // north and south, east and west
  const std::size_t axis = d / 2;      // 0: north-south, 1: east-west
  Control([this, d, opposite, axis, ms](Camera& c) {
    const double now = c.clock().Now().count();
    guideEnd_[d] = now + ms / 1000.0;
    guideEnd_[opposite] = 0;
    GuidePulse pulse;
    for (std::size_t i = 0; i < 4; ++i) {
      const double left = guideEnd_[i] - now;
      pulse.duration[i] = std::chrono::milliseconds(left > 0 ? std::lround(left * 1000) : 0);
    }
    if (std::error_code error = c.StartGuide(pulse)) {
      guideEnd_[d] = 0;
      std::string text = "The guide pulse failed: " + Message(error);
      loop_.Post([this, axis, text] {
        const char* name = axis == 0 ? "TELESCOPE_TIMED_GUIDE_NS" : "TELESCOPE_TIMED_GUIDE_WE";
        Refuse(name, text);
      });
      return;
    }
    axisBusy_[axis] = true;
    if (!guidePolling_) {
      guidePolling_ = true;
      control_->Post([this] { PollGuide(); });
    }
  });
  return IPS_BUSY;
}

// On the control worker while a pulse runs: lets the camera send the later
// stretches of a long pulse, and completes an axis once its relays are off
// and its time is over on the camera's clock.
void CorvaCcd::PollGuide() {
  Camera& c = camera();
  // Looks again at the end of the axis that ends first, or in one poll's
  // time, whichever comes first; past the end, soon: the axis is done once
  // its relays are seen open.
  const double then = c.clock().Now().count();
  double next = kGuidePollSeconds;
  for (std::size_t axis = 0; axis < 2; ++axis) {
    if (!axisBusy_[axis]) continue;
    const double end = std::max(guideEnd_[axis * 2], guideEnd_[axis * 2 + 1]);
    next = std::min(next, end > then ? end - then : kGuideRecheckSeconds);
  }
  c.clock().Pause(corva::Seconds(std::max(next, kGuideRecheckSeconds)));
  DriverLock unit;  // the queries below, together between two readout lines
  // One status query a poll where it can be: the relays are asked for only
  // once an axis's time is over while the pulse as a whole still runs.
  Result<bool> guiding = c.Guiding();
  const double now = c.clock().Now().count();
  std::optional<Result<std::array<bool, 4>>> relays;
  for (std::size_t axis = 0; axis < 2; ++axis) {
    if (!axisBusy_[axis]) continue;
    const std::size_t a = axis * 2;
    if (now < std::max(guideEnd_[a], guideEnd_[a + 1])) continue;
    if (guiding && *guiding) {
      if (!relays) relays = c.Relays();
      if (*relays && ((**relays)[a] || (**relays)[a + 1])) continue;
    }
    axisBusy_[axis] = false;
    guideEnd_[a] = guideEnd_[a + 1] = 0;
    loop_.Post([this, axis] { GuideComplete(axis == 0 ? AXIS_DE : AXIS_RA); });
  }
  if (axisBusy_[0] || axisBusy_[1]) {
    control_->Post([this] { PollGuide(); });
  } else {
    guidePolling_ = false;
  }
}

// The base class leaves a finished pulse Idle; clients wait for Ok.
void CorvaCcd::GuideComplete(INDI_EQ_AXIS axis) {
  INDI::PropertyNumber p =
      getNumber(axis == AXIS_DE ? "TELESCOPE_TIMED_GUIDE_NS" : "TELESCOPE_TIMED_GUIDE_WE");
  if (!p.isValid()) return;
  // Both directions go back to 0, so the finished pulse is no longer shown as a request.
  for (auto& n : p) n.setValue(0);
  p.setState(IPS_OK);
  p.apply();
}

// ---- Cooling ----------------------------------------------------------------------

void CorvaCcd::TimerHit() {
  // Not arming the timer again ends the poll after a disconnect; updateProperties starts it anew
  // at the next connection.
  if (!isConnected()) return;
  PollCooling();
  SetTimer(kCoolingPollMs);
}

void CorvaCcd::PollCooling() {
  Control([this, asked = coolerAsked_](Camera& c) {
    Result<CoolingStatus> status = c.Cooling();
    if (!status) return;
    loop_.Post([this, s = *status, asked] { ShowCooling(s, asked); });
  });
}

// `asked`: the cooler requests the client had made when the status was
// asked for; a status from before the latest request leaves the switch.
void CorvaCcd::ShowCooling(const CoolingStatus& s, std::uint64_t asked) {
  if (!isConnected()) return;
  coolingRawNP_[0].setValue(s.ccdReading);
  coolingRawNP_[1].setValue(s.ambientReading);
  coolingRawNP_[2].setValue(s.setpoint);
  coolingRawNP_.setState(IPS_OK);
  coolingRawNP_.apply();
  coolerPowerNP_[0].setValue(s.powerPercent);
  coolerPowerNP_.setState(s.regulating ? IPS_BUSY : IPS_IDLE);
  coolerPowerNP_.apply();
  // The cooler switch follows the camera: On and Ok once it regulates (or
  // drives the cooler at a fixed power), Off and Idle once it does neither.
  // A switch the client set stays Busy until the camera shows it.
  const bool on = s.regulating || s.powerPercent > 0;
  const IPState state = on ? IPS_OK : IPS_IDLE;
  if (asked == coolerAsked_ &&
      ((coolerSP_[0].getState() == ISS_ON) != on || coolerSP_.getState() != state)) {
    if (coolerSP_.getState() != IPS_ALERT || on) {
      coolerSP_[0].setState(on ? ISS_ON : ISS_OFF);
      coolerSP_[1].setState(on ? ISS_OFF : ISS_ON);
      coolerSP_.setState(state);
      coolerSP_.apply();
    }
  }
  if (HasCooler() && s.ccdCelsius && std::isfinite(*s.ccdCelsius)) {
    const double previous = TemperatureN[0].value;
    TemperatureN[0].value = *s.ccdCelsius;
    if (std::fabs(previous - TemperatureN[0].value) > 0.01 || TemperatureNP.s != IPS_BUSY) {
      IDSetNumber(&TemperatureNP, nullptr);
    }
  }
}

int CorvaCcd::SetTemperature(double temperature) {
  if (!calibration_) {
    LOG_ERROR(
        "Set a temperature calibration first; without one the camera's setpoint is in raw "
        "units (CORVA_RAW_SETPOINT).");
    return -1;
  }
  if (!calibration_->Reading(temperature)) {
    LOGF_ERROR("%.1f °C is outside what the calibration (%s) maps to the camera's readings.",
               temperature, calibration_->Describe().c_str());
    return -1;
  }
  Control([this, temperature](Camera& c) {
    if (std::error_code error = c.RegulateCelsius(temperature)) {
      std::string text = "Setting the cooling failed: " + Message(error);
      loop_.Post([this, text] {
        TemperatureNP.s = IPS_ALERT;
        IDSetNumber(&TemperatureNP, "%s", text.c_str());
      });
    }
  });
  ++coolerAsked_;
  coolerSP_[0].setState(ISS_ON);
  coolerSP_[1].setState(ISS_OFF);
  coolerSP_.setState(IPS_BUSY);
  coolerSP_.apply();
  return 0;
}

// ---- Local copies ------------------------------------------------------------------

// The base class saves the local copy of an image without looking at how the
// write went: the file is looked at here. A copy that is no regular file, or
// shorter than its header and data, is reported, and removed if it is a
// file, so that no partial image is left where a complete one is expected.
void CorvaCcd::UploadComplete(INDI::CCDChip* chip) {
  if (UploadS[UPLOAD_CLIENT].s == ISS_ON || FileNameT[0].text == nullptr ||
      FileNameT[0].text[0] == '\0') {
    return;
  }
  const std::string path = FileNameT[0].text;
  std::optional<Delivered> delivered;
  {
    std::lock_guard header(headerLock_);
    delivered = (chip == &PrimaryCCD ? primary_ : guider_).delivered;
  }
  std::string problem;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "it is not a regular file";
  } else if (!chip->isCompressed() && delivered) {
    // One block of header at least, and the 16-bit pixels in whole blocks.
    constexpr off_t kBlock = 2880;
    const off_t data = static_cast<off_t>(delivered->window.width) * delivered->window.height * 2;
    const off_t smallest = kBlock + (data + kBlock - 1) / kBlock * kBlock;
    if (st.st_size < smallest) {
      problem = "it holds " + std::to_string(st.st_size) + " of the " + std::to_string(smallest) +
                " bytes or more of the image (is the disk full?), and is removed";
      unlink(path.c_str());
    }
  }
  if (problem.empty()) return;
  LOGF_ERROR("The image was not saved to %s: %s.", path.c_str(), problem.c_str());
  chip->setExposureFailed();
}

// ---- FITS --------------------------------------------------------------------------

void CorvaCcd::addFITSKeywords(INDI::CCDChip* chip) {
  INDI::CCD::addFITSKeywords(chip);
  fitsfile* f = *chip->fitsFilePointer();
  const Exposure& e = chip == &PrimaryCCD ? primary_ : guider_;
  std::optional<Delivered> delivered;
  {
    std::lock_guard header(headerLock_);
    delivered = e.delivered;
  }
  if (f == nullptr || !delivered) return;
  const ImageMetadata& m = delivered->metadata;
  const Window w = delivered->window;
  int status = 0;
  // The base class may have written a temperature of its own: the image's
  // is the one read with it, or none.
  for (const char* name : {"CCD-TEMP", "SET-TEMP"}) {
    int ignored = 0;
    fits_delete_key(f, name, &ignored);
  }
  fits::WriteKeywords(
      f, fits::ImageKeywords(m, {chip->getBinX(), chip->getBinY(), w.x, w.y}, "indi_corva_ccd"),
      &status);
  if (status != 0) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    LOGF_WARN("Writing the FITS header: %s", text);
  }
}

// ---- Client requests -------------------------------------------------------------

bool CorvaCcd::ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                           int n) {
  if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0) {
    return INDI::CCD::ISNewNumber(dev, name, values, names, n);
  }
  INDI::PropertyNumber target = getNumber(name);
  if (!target.isValid()) return INDI::CCD::ISNewNumber(dev, name, values, names, n);
  // Our own limits first, with their messages; then every property's range.
  if (isConnected() &&
      ((std::strcmp(name, "CCD_FRAME") == 0 && RefuseFrame(primary_, values, names, n)) ||
       (std::strcmp(name, "GUIDER_FRAME") == 0 && RefuseFrame(guider_, values, names, n)) ||
       (std::strcmp(name, "CCD_BINNING") == 0 && RefuseBinning(primary_, values, names, n)) ||
       (std::strcmp(name, "GUIDER_BINNING") == 0 && RefuseBinning(guider_, values, names, n)) ||
       ((std::strcmp(name, "TELESCOPE_TIMED_GUIDE_NS") == 0 ||
         std::strcmp(name, "TELESCOPE_TIMED_GUIDE_WE") == 0) &&
        RefuseGuide(name, values, n)))) {
    return true;
  }
  if (auto problem = CheckNumbers(target, values, names, n)) {
    Refuse(name, *problem);
    return true;
  }
  if (relayMapNP_.isNameMatch(name) || shutterCodesNP_.isNameMatch(name)) {
    return NewWiring(name, values, names, n);
  }
  if (mountNP_.isNameMatch(name)) {
    // The simulated mount is the camera's: chosen while disconnected only.
    if (isConnected()) {
      mountNP_.setState(IPS_ALERT);
      mountNP_.apply("Disconnect before changing the simulated mount.");
      return true;
    }
    mountNP_.update(values, names, n);
    mountNP_.setState(IPS_OK);
    mountNP_.apply();
    return true;
  }
  if (isConnected() && rawSetpointNP_.isNameMatch(name)) {
    rawSetpointNP_.update(values, names, n);
    const auto setpoint = static_cast<std::uint16_t>(std::lround(rawSetpointNP_[0].getValue()));
    Control([this, setpoint](Camera& c) {
      std::error_code error = c.Regulate(setpoint);
      loop_.Post([this, error] {
        rawSetpointNP_.setState(error ? IPS_ALERT : IPS_OK);
        if (error) {
          rawSetpointNP_.apply("Setting the cooling failed: %s", Message(error).c_str());
        } else {
          rawSetpointNP_.apply();
        }
      });
    });
    rawSetpointNP_.setState(IPS_BUSY);
    rawSetpointNP_.apply();
    return true;
  }
  if (thermistorNP_.isNameMatch(name) || linearNP_.isNameMatch(name)) {
    INDI::PropertyNumber& p = thermistorNP_.isNameMatch(name) ? thermistorNP_ : linearNP_;
    if (auto problem = RefuseCalibration(p, values, names, n)) {
      Refuse(name, *problem);
      return true;
    }
    p.update(values, names, n);
    p.setState(IPS_OK);
    p.apply();
    ApplyCalibration();
    return true;
  }
  return INDI::CCD::ISNewNumber(dev, name, values, names, n);
}

// The relay map and the shutter codes: a map must name each relay once.
bool CorvaCcd::NewWiring(const char* name, double values[], char* names[], int n) {
  INDI::PropertyNumber& p = relayMapNP_.isNameMatch(name) ? relayMapNP_ : shutterCodesNP_;
  std::array<double, 4> next{};
  for (std::size_t i = 0; i < 4; ++i)
    next[i] = Value(p[i].getName(), p[i].getValue(), values, names, n);
  for (const double v : next) {
    if (v != std::floor(v)) {
      Refuse(name,
             std::string(name) + ": " + NumberText(v) + " is not a whole number from 0 to 3.");
      return true;
    }
  }
  RelayMap map;
  ShutterRule rule;
  for (std::size_t i = 0; i < 4; ++i) {
    map.relay[i] = static_cast<int>(next[i]);
    rule.code[i] = static_cast<int>(next[i]);
  }
  const bool relays = relayMapNP_.isNameMatch(name);
  if (relays && !map.Valid()) {
    Refuse(name, "CORVA_RELAY_MAP: each of the relays 0 to 3 must move the mount one way, once.");
    return true;
  }
  p.update(values, names, n);
  p.setState(IPS_OK);
  p.apply();
  Control([relays, map, rule](Camera& c) {
    (void)(relays ? c.SetRelayMap(map) : c.SetShutterRule(rule));
  });
  return true;
}

// A calibration must map readings to temperatures: no zero resistances,
// scales or slopes.
std::optional<std::string> CorvaCcd::RefuseCalibration(const INDI::PropertyNumber& p,
                                                       double values[], char* names[], int n) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double v = Value(p[i].getName(), p[i].getValue(), values, names, n);
    const bool offset = std::strcmp(p[i].getName(), "OFFSET_C") == 0;
    if (!offset && !(v > 0) && thermistorNP_.isNameMatch(p.getName())) {
      return std::string(p.getName()) + "." + p[i].getName() + " must be above 0.";
    }
    if (!offset && v == 0 && linearNP_.isNameMatch(p.getName())) {
      return std::string(p.getName()) + "." + p[i].getName() + " must not be 0.";
    }
  }
  return std::nullopt;
}

bool CorvaCcd::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                           int n) {
  if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0) {
    return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
  }
  INDI::PropertySwitch target = getSwitch(name);
  if (!target.isValid()) return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
  if (auto problem = CheckSwitches(target, states, names, n)) {
    target.setState(IPS_ALERT);
    target.apply("%s", problem->c_str());
    return true;
  }
  if (std::strcmp(name, "SIMULATION") == 0 || kindSP_.isNameMatch(name) ||
      portAccessSP_.isNameMatch(name)) {
    // The camera to connect to: chosen while disconnected only.
    bool changes = false;
    for (int i = 0; i < n; ++i) {
      changes = changes ||
                (target.findWidgetByName(names[i])->getState() == ISS_ON) != (states[i] == ISS_ON);
    }
    if (isConnected() && changes) {
      target.setState(IPS_ALERT);
      target.apply("Disconnect before choosing another camera.");
      return true;
    }
    if (std::strcmp(name, "SIMULATION") == 0) {
      return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
    }
    target.update(states, names, n);
    target.setState(IPS_OK);
    target.apply();
    return true;
  }
  if (calibrationSP_.isNameMatch(name)) {
    calibrationSP_.update(states, names, n);
    calibrationSP_.setState(IPS_OK);
    calibrationSP_.apply();
    ApplyCalibration();
    return true;
  }
  if (isConnected()) {
    if (readoutModeSP_.isNameMatch(name)) {
      if (primary_.active) {
        readoutModeSP_.setState(IPS_ALERT);
        readoutModeSP_.apply("The readout mode cannot change while the CCD exposes or reads out.");
        return true;
      }
      readoutModeSP_.update(states, names, n);
      const int index = readoutModeSP_.findOnSwitchIndex();
      const ReadoutMode& m = identity_.ccds.front().modes[static_cast<std::size_t>(index)];
      primary_.mode = m.mode;
      const int ver = m.rowsPerLineChosen ? std::max(primary_.rowsPerLine, 1) : m.yBinning;
      PrimaryCCD.setBin(static_cast<std::uint8_t>(m.xBinning), static_cast<std::uint8_t>(ver));
      readoutModeSP_.setState(IPS_OK);
      readoutModeSP_.apply();
      INDI::PropertyNumber binning = getNumber("CCD_BINNING");
      if (binning.isValid()) {
        binning[0].setValue(m.xBinning);
        binning[1].setValue(ver);
        binning.setState(IPS_OK);
        binning.apply();
      }
      return true;
    }
    if (fanSP_.isNameMatch(name) || ledSP_.isNameMatch(name)) {
      const bool fan = fanSP_.isNameMatch(name);
      INDI::PropertySwitch& p = fan ? fanSP_ : ledSP_;
      p.update(states, names, n);
      const bool on = p[0].getState() == ISS_ON;
      p.setState(IPS_BUSY);
      p.apply();
      Control([this, fan, on](Camera& c) {
        std::error_code error = fan ? c.SetFan(on) : c.SetLed(on ? 1 : 0);
        loop_.Post([this, fan, error] {
          INDI::PropertySwitch& q = fan ? fanSP_ : ledSP_;
          q.setState(error ? IPS_ALERT : IPS_OK);
          if (error) {
            q.apply("%s", Message(error).c_str());
          } else {
            q.apply();
          }
        });
      });
      return true;
    }
    if (coolerSP_.isNameMatch(name)) {
      coolerSP_.update(states, names, n);
      const bool on = coolerSP_[0].getState() == ISS_ON;
      const auto setpoint = static_cast<std::uint16_t>(std::lround(rawSetpointNP_[0].getValue()));
      const double celsius = TemperatureN[0].value;
      const bool calibrated = calibration_ != nullptr;
      // Busy until the camera reports that it regulates (ShowCooling).
      ++coolerAsked_;
      coolerSP_.setState(on ? IPS_BUSY : IPS_IDLE);
      coolerSP_.apply();
      Control([this, on, setpoint, celsius, calibrated](Camera& c) {
        std::error_code error = !on          ? c.CoolingOff()
                                : calibrated ? c.RegulateCelsius(celsius)
                                             : c.Regulate(setpoint);
        if (!error) return;
        loop_.Post([this, error] {
          coolerSP_.setState(IPS_ALERT);
          coolerSP_.apply("Setting the cooling failed: %s", Message(error).c_str());
        });
      });
      return true;
    }
  }
  return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

bool CorvaCcd::ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) {
  if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0) {
    return INDI::CCD::ISNewText(dev, name, texts, names, n);
  }
  INDI::PropertyText target = getText(name);
  if (!target.isValid()) return INDI::CCD::ISNewText(dev, name, texts, names, n);
  if (auto problem = CheckTexts(target, texts, names, n)) {
    target.setState(IPS_ALERT);
    target.apply("%s", problem->c_str());
    return true;
  }
  if (portTP_.isNameMatch(name)) {
    if (isConnected()) {
      portTP_.setState(IPS_ALERT);
      portTP_.apply("Disconnect before choosing another port.");
      return true;
    }
    portTP_.update(texts, names, n);
    portTP_.setState(IPS_OK);
    portTP_.apply();
    return true;
  }
  return INDI::CCD::ISNewText(dev, name, texts, names, n);
}

sim::MountOptions CorvaCcd::MountOf() const {
  sim::MountOptions m;
  m.focalLengthMm = mountNP_[0].getValue();
  m.driftRaArcsecPerSecond = mountNP_[1].getValue();
  m.driftDecArcsecPerSecond = mountNP_[2].getValue();
  m.periodicErrorArcsec = mountNP_[3].getValue();
  m.periodicErrorSeconds = mountNP_[4].getValue();
  m.randomWalkArcsec = mountNP_[5].getValue();
  m.seeingArcsec = mountNP_[6].getValue();
  m.guideRate = mountNP_[7].getValue();
  m.rotationDegrees = mountNP_[8].getValue();
  m.decBacklashArcsec = mountNP_[9].getValue();
  // The relays move the mount as the relay map has the directions wired.
  for (std::size_t d = 0; d < 4; ++d) {
    const auto relay = static_cast<std::size_t>(std::lround(relayMapNP_[d].getValue()));
    if (relay < 4) m.relays[relay] = static_cast<sim::MountMotion>(d);
  }
  return m;
}

bool CorvaCcd::saveConfigItems(FILE* fp) {
  INDI::CCD::saveConfigItems(fp);
  // Which camera to connect to: the base class does not keep the switch.
  if (INDI::PropertySwitch simulation = getSwitch("SIMULATION"); simulation.isValid()) {
    simulation.save(fp);
  }
  kindSP_.save(fp);
  mountNP_.save(fp);
  portTP_.save(fp);
  portAccessSP_.save(fp);
  calibrationSP_.save(fp);
  thermistorNP_.save(fp);
  linearNP_.save(fp);
  relayMapNP_.save(fp);
  shutterCodesNP_.save(fp);
  return true;
}

}  // namespace corva::indi
