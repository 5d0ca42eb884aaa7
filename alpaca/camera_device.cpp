/*
 * Answers the Alpaca camera requests for one CCD and runs its exposures on a background thread.
 * Handle sorts a request by member name into Cooling, Get or Put; a start request passes on to
 * StartExposure, which checks the settings and launches Expose, whose image a later Get picks up.
 * Each device guards its settings and results with mutex_, while abort_ and stop_ carry requests
 * to the running exposure. Devices share one Hardware, which counts its users and keeps the camera
 * open while the count is above zero. A device must be connected before it takes settings, exposes
 * or guides.
 */
#include "camera_device.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace corva::alpaca {
namespace {

constexpr const char* kDriverVersion = "1.0";
// Version 4 of the camera interface is the one with Connect, Disconnect, Connecting and
// DeviceState, all of which are handled below.
constexpr int kInterfaceVersion = 4;

// Members every device answers, connected or not.
const std::set<std::string> kIdentity = {"connected",  "connecting",      "description",
                                         "driverinfo", "driverversion",   "interfaceversion",
                                         "name",       "supportedactions"};

// Members this camera does not have, whatever its state.
const std::set<std::string> kAbsent = {
    "bayeroffsetx", "bayeroffsety", "fastreadout",         "gain",         "gainmax",
    "gainmin",      "gains",        "imagearrayvariant",   "offset",       "offsetmax",
    "offsetmin",    "offsets",      "subexposureduration", "commandblind", "commandbool",
    "commandstring"};

// A client's readout modes are groups of the CCD's modes, among which the
// binning picks: binned on the chip (every CCD), rows binned on the chip in
// any number per line, and lines added after digitising (the imaging CCD of
// the dual-CCD cameras).
enum class Group { kOnChip, kRowsChosen, kLinesAdded };

// The mode number alone does not decide. On a CCD with some mode summing 2 lines, mode 6 counts as
// kLinesAdded although it adds a single line itself; on a CCD with no summing mode, the same
// number 6 falls to kOnChip.
Group GroupOf(const CcdDescription& d, const ReadoutMode& m) {
  if (m.rowsPerLineChosen) return Group::kRowsChosen;
  // The summing modes, 6 to 8, start with one that adds a single line.
  const bool adds = std::any_of(d.modes.begin(), d.modes.end(),
                                [](const ReadoutMode& r) { return r.linesSummed > 1; });
  if (adds && m.mode >= 6) return Group::kLinesAdded;
  return Group::kOnChip;
}

bool HasGroup(const CcdDescription& d, Group g) {
  return std::any_of(d.modes.begin(), d.modes.end(),
                     [&](const ReadoutMode& m) { return GroupOf(d, m) == g; });
}

// ReadoutMode is an index into this list, so the order must stay fixed from call to call. Groups
// the CCD lacks are skipped, not left as gaps: with kOnChip and kLinesAdded only, kLinesAdded is
// index 1.
std::vector<Group> Groups(const CcdDescription& d) {
  std::vector<Group> groups;
  for (Group g : {Group::kOnChip, Group::kRowsChosen, Group::kLinesAdded}) {
    if (HasGroup(d, g)) groups.push_back(g);
  }
  return groups;
}

// Gives 0 when no mode belongs to the group; GroupName is called just for groups that Groups has
// found, so its texts do not show that 0.
int LargestXBinning(const CcdDescription& d, Group g) {
  int n = 0;
  for (const ReadoutMode& m : d.modes) {
    if (GroupOf(d, m) == g) n = std::max(n, m.xBinning);
  }
  return n;
}

// The group's name, MaxBinY and the check in ModeFor all take their limit from here, so what is
// advertised and what is accepted stay the same.
constexpr int kMostRowsPerLine = 255;

// With a largest binning of 3, kOnChip reads "1x1 to 3x3, binned on the chip" and kRowsChosen
// reads "1 to 3 across by 1 to 255 rows, binned on the chip".
std::string GroupName(const CcdDescription& d, Group g) {
  const std::string n = std::to_string(LargestXBinning(d, g));
  switch (g) {
    case Group::kOnChip: {
      // The tracking CCD and the single-CCD cameras combine the samples
      // across a line in the driver.
      const bool inDriver = std::any_of(d.modes.begin(), d.modes.end(),
                                        [](const ReadoutMode& m) { return m.samplesCombined > 1; });
      return "1x1 to " + n + "x" + n + (inDriver ? ", binned" : ", binned on the chip");
    }
    case Group::kRowsChosen:
      return "1 to " + n + " across by 1 to " + std::to_string(kMostRowsPerLine) +
             " rows, binned on the chip";
    case Group::kLinesAdded:
      return "1x1 to " + n + "x" + n + ", lines added after digitising";
  }
  // Reached by no enumerator; a new Group without a case above would show up to clients as an
  // empty name.
  return {};
}

// MaxBinX, or MaxBinY (`rows`): the rows binned per line where a mode takes
// any number.
int MostBinning(const CcdDescription& d, bool rows) {
  if (rows && HasGroup(d, Group::kRowsChosen)) return kMostRowsPerLine;
  int most = 0;
  // Takes the maximum over every group, not just the selected one, so a binning within this limit
  // can still be missing from the current readout mode. The x binning answers for rows too when no
  // mode takes a free number of rows.
  for (const ReadoutMode& m : d.modes) most = std::max(most, m.xBinning);
  return most;
}

// The CCD's mode for a binning in a group, with the rows per line it takes.
struct Chosen {
  // Points into the modes of the description passed to ModeFor, so that description must outlive
  // it. Null means the group has no such binning.
  const ReadoutMode* mode = nullptr;
  int rowsPerLine = 1;
};
// In kRowsChosen, 2 x 40 finds the mode with x binning 2 and passes 40 on as rowsPerLine, without
// looking at the mode's own y binning. In the other groups both binnings must match a mode, so 2 x
// 40 gives a null mode unless one lists exactly that. The first match wins.
Chosen ModeFor(const CcdDescription& d, Group g, int binX, int binY) {
  for (const ReadoutMode& m : d.modes) {
    if (GroupOf(d, m) != g || m.xBinning != binX) continue;
    if (g == Group::kRowsChosen) {
      if (binY >= 1 && binY <= kMostRowsPerLine) return {&m, binY};
    } else if (m.yBinning == binY) {
      return {&m, 1};
    }
  }
  return {};
}

}  // namespace

// ---- The camera behind the devices -------------------------------------------------

Hardware::Hardware(Settings settings, Opener open) : open_(std::move(open)) {
  // The caller has checked the calibration; one that does not parse is none.
  (void)Configure(settings);
}

Settings Hardware::settings() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return settings_;
}

// Hands out shared ownership, so a caller can go on using its calibration while Configure puts
// another in place.
std::shared_ptr<const TemperatureCalibration> Hardware::calibration() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return calibration_;
}

// Everything is checked before the lock is taken and anything is stored, so a refused set of
// settings leaves the old settings, calibration and camera as they were. An empty string means
// success.
std::string Hardware::Configure(const Settings& settings) {
  std::string error;
  std::shared_ptr<const TemperatureCalibration> calibration =
      ParseCalibration(settings.calibration, error);
  // The error text alone decides here. A null calibration without an error would pass, and the
  // devices then offer no cooling.
  if (!error.empty()) return error;
  if (!settings.relays.Valid()) return "every relay once, 0 to 3";
  if (!settings.shutter.Valid()) return "every shutter code 0 to 3";
  const std::lock_guard<std::mutex> hold(mutex_);
  settings_ = settings;
  calibration_ = std::move(calibration);
  Apply();
  return {};
}

// Both callers already hold mutex_, which is not recursive, so it must not be locked here.
void Hardware::Apply() {
  // With the camera closed there is nothing to do yet: Acquire calls Apply again right after
  // opening, and the stored values reach the camera then.
  if (!opened_) return;
  Camera& c = opened_->camera();
  c.SetTemperatureCalibration(calibration_);
  (void)c.SetRelayMap(settings_.relays);
  (void)c.SetShutterRule(settings_.shutter);
}

// Opens the camera for the first user and merely counts the later ones. Two devices connecting
// take users_ from 0 to 1, with an opening, then to 2; their releases take it to 1 and then to 0,
// which closes. The opening runs under mutex_, so the other Hardware calls wait until it ends.
std::string Hardware::Acquire() {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (users_ == 0) {
    std::string error;
    std::unique_ptr<OpenCamera> opened = open_(settings_, error);
    // The count is still 0 here, so a failed Acquire owes no Release and the next one tries to
    // open again.
    if (!opened) return error;
    opened_ = std::move(opened);
    Apply();
  }
  ++users_;
  return {};
}

void Hardware::Release() {
  const std::lock_guard<std::mutex> hold(mutex_);
  // The test for a positive count keeps a surplus Release from driving it below zero. The reset
  // gives up only Hardware's own share: the camera closes once the pointers handed out by camera()
  // are gone as well.
  if (users_ > 0 && --users_ == 0) opened_.reset();
}

std::shared_ptr<Camera> Hardware::camera() {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (!opened_) return nullptr;
  // The aliasing constructor: the pointer leads to the Camera but shares ownership of the whole
  // OpenCamera, so holding the result keeps the connection alive.
  return std::shared_ptr<Camera>(opened_, &opened_->camera());
}

bool Hardware::open() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return opened_ != nullptr;
}

// ---- The device -------------------------------------------------------------------------

CameraDevice::CameraDevice(Hardware& hardware, int number, corva::Ccd ccd, std::string uniqueId)
    : hardware_(hardware), number_(number), ccd_(ccd), uniqueId_(std::move(uniqueId)) {}

CameraDevice::~CameraDevice() {
  // The connector goes first, because it may still be inside SetConnected, changing connected_ or
  // joining worker_. After this join no other thread of the device touches either.
  if (connector_.joinable()) connector_.join();
  // Raised before the join, so that a long exposure ends at its next check instead of running to
  // its full length.
  abort_ = true;
  if (worker_.joinable()) worker_.join();
  if (connected_) hardware_.Release();
}

Answer CameraDevice::NotConnected() const {
  // After a failed Connect, why it failed.
  return Answer::Error(kNotConnected, connectFailure_.empty()
                                          ? "the camera is not connected"
                                          : "the camera is not connected: " + connectFailure_);
}

std::string CameraDevice::Name() const {
  return ccd_ == corva::Ccd::kImaging ? "Corva camera" : "Corva camera, tracking CCD";
}

// Null until the first successful connect, which is why callers test connected_ before they
// dereference it. A reconnect overwrites the same object, so use the pointer with mutex_ held.
const CcdDescription* CameraDevice::Description() const {
  return description_ ? &*description_ : nullptr;
}

Answer CameraDevice::Handle(bool put, const std::string& member, const Parameters& p,
                            bool imageBytes) {
  // Cooling members are settled first, as whether they exist depends on the calibration and the
  // CCD; nullopt lets any other name go on to the checks below.
  if (std::optional<Answer> cooling = Cooling(put, member, p)) return *cooling;
  if (kAbsent.count(member) != 0) {
    return Answer::Error(kNotImplemented, member + " is not implemented by this camera");
  }
  if (member == "action") {
    return Answer::Error(kActionNotImplemented, "this camera offers no actions");
  }
  if (!put) return Get(member, imageBytes);
  return Put(member, p);
}

Answer CameraDevice::Get(const std::string& member, bool imageBytes) {
  std::unique_lock<std::mutex> hold(mutex_);
  // The answers from here to supportedactions come before the test of connected_, since clients
  // ask for them while disconnected too.
  if (member == "connected") return Answer::Of(connected_);
  if (member == "connecting") return Answer::Of(connecting_.load());
  if (member == "description") return Answer::Of(Name() + " on the CorvaA32 driver");
  if (member == "driverinfo") return Answer::Of("corva-alpaca: the CorvaA32 cameras over Alpaca");
  if (member == "driverversion") return Answer::Of(kDriverVersion);
  if (member == "interfaceversion") return Answer::Of(kInterfaceVersion);
  if (member == "name") return Answer::Of(Name());
  if (member == "supportedactions") return Answer::Of(nlohmann::json::array());
  static const std::set<std::string> known = {"camerastate",
                                              "cameraxsize",
                                              "cameraysize",
                                              "canabortexposure",
                                              "canasymmetricbin",
                                              "canfastreadout",
                                              "cangetcoolerpower",
                                              "canpulseguide",
                                              "cansetccdtemperature",
                                              "canstopexposure",
                                              "electronsperadu",
                                              "exposuremax",
                                              "exposuremin",
                                              "exposureresolution",
                                              "fullwellcapacity",
                                              "hasshutter",
                                              "imagearray",
                                              "imageready",
                                              "ispulseguiding",
                                              "lastexposureduration",
                                              "lastexposurestarttime",
                                              "maxadu",
                                              "maxbinx",
                                              "maxbiny",
                                              "numx",
                                              "numy",
                                              "percentcompleted",
                                              "pixelsizex",
                                              "pixelsizey",
                                              "readoutmode",
                                              "readoutmodes",
                                              "sensorname",
                                              "sensortype",
                                              "startx",
                                              "starty",
                                              "binx",
                                              "biny",
                                              "devicestate"};
  // A misspelt name is reported as such even when disconnected. The list also protects the end of
  // this method, where whatever no branch has answered is treated as imagearray: a name added to
  // the list needs its own branch as well.
  if (known.count(member) == 0) return Answer::Bad("no member " + member + " of a camera");
  if (!connected_) return NotConnected();
  // Held for the call: a disconnect from another client cannot take it away.
  const std::shared_ptr<Camera> cam = camera();
  const CcdDescription& d = *Description();
  const std::vector<Group> groups = Groups(d);
  // The mode the present settings read out with, else the first.
  const Chosen chosen = ModeFor(d, groups[static_cast<std::size_t>(readoutMode_)], binX_, binY_);
  const ReadoutMode& mode = chosen.mode != nullptr ? *chosen.mode : d.modes.front();
  if (member == "camerastate") return Answer::Of(state_.load());
  if (member == "cameraxsize") return Answer::Of(d.width);
  if (member == "cameraysize") return Answer::Of(d.height);
  if (member == "canabortexposure" || member == "canstopexposure" || member == "canpulseguide") {
    return Answer::Of(true);
  }
  if (member == "canasymmetricbin") return Answer::Of(HasGroup(d, Group::kRowsChosen));
  if (member == "canfastreadout") return Answer::Of(false);
  if (member == "cangetcoolerpower" || member == "cansetccdtemperature") {
    // Cooling in °C needs a calibration; camera 0 holds the one cooler.
    return Answer::Of(hardware_.calibration() != nullptr && ccd_ == corva::Ccd::kImaging);
  }
  // Gain, saturation and brightest value belong to the readout mode, so ElectronsPerADU, MaxADU
  // and FullWellCapacity can change when a client changes BinX, BinY or ReadoutMode.
  if (member == "electronsperadu") return Answer::Of(mode.gain);
  if (member == "exposuremax") return Answer::Of(LongestExposure(ccd_).count());
  if (member == "exposuremin") return Answer::Of(0.0);
  if (member == "exposureresolution") return Answer::Of(Seconds(kExposureTimeUnit).count());
  if (member == "maxadu") return Answer::Of(mode.saturated);
  // The charge of the brightest value a pixel reads short of saturation.
  if (member == "fullwellcapacity") return Answer::Of(mode.brightest * mode.gain);
  if (member == "hasshutter") return Answer::Of(cam->identity().DualCcd());
  if (member == "imageready") return Answer::Of(imageReady_);
  if (member == "ispulseguiding") {
    // Unlocked before asking the camera, so a slow reply does not hold up the device's other
    // requests or the exposure thread, which needs mutex_ to store its result. The pointer in cam
    // keeps the camera open meanwhile.
    hold.unlock();
    Result<bool> guiding = cam->Guiding();
    if (!guiding) return Answer::Error(kDriverError, guiding.error().message());
    return Answer::Of(*guiding);
  }
  if (member == "lastexposureduration" || member == "lastexposurestarttime") {
    // StartExposure sets lastDuration_ and lastStart_ together under the lock, so testing the one
    // covers the other.
    if (!lastDuration_) return Answer::Error(kInvalidOperation, "no exposure has been taken yet");
    // The requested length at first; Expose replaces it with the measured time if the exposure is
    // stopped early.
    if (member == "lastexposureduration") return Answer::Of(*lastDuration_);
    return Answer::Of(UtcText(*lastStart_));
  }
  if (member == "maxbinx" || member == "maxbiny") {
    return Answer::Of(MostBinning(d, member == "maxbiny"));
  }
  if (member == "numx") return Answer::Of(numX_);
  if (member == "numy") return Answer::Of(numY_);
  if (member == "startx") return Answer::Of(startX_);
  if (member == "starty") return Answer::Of(startY_);
  if (member == "binx") return Answer::Of(binX_);
  if (member == "biny") return Answer::Of(binY_);
  if (member == "percentcompleted")
    return Answer::Of(static_cast<int>(std::lround(percent_.load())));
  if (member == "pixelsizex") return Answer::Of(d.pixelWidthMicrons);
  if (member == "pixelsizey") return Answer::Of(d.pixelHeightMicrons);
  if (member == "readoutmode") return Answer::Of(readoutMode_);
  if (member == "readoutmodes") {
    nlohmann::json names = nlohmann::json::array();
    for (Group g : groups) names.push_back(GroupName(d, g));
    return Answer::Of(names);
  }
  if (member == "sensorname") return Answer::Of("");
  if (member == "sensortype") return Answer::Of(0);  // monochrome
  if (member == "devicestate") {
    nlohmann::json list = nlohmann::json::array();
    list.push_back({{"Name", "CameraState"}, {"Value", state_.load()}});
    list.push_back({{"Name", "ImageReady"}, {"Value", imageReady_}});
    // What mutex_ guards has been copied into the list by now. The rest comes from the camera or
    // from percent_, which is atomic and needs no lock.
    hold.unlock();
    // A reading that fails is left out of the list, so one fault does not cost the client the
    // other states. The cooling entries below follow the same rule, and temperatures that are not
    // finite are dropped too.
    if (Result<bool> guiding = cam->Guiding()) {
      list.push_back({{"Name", "IsPulseGuiding"}, {"Value", *guiding}});
    }
    if (hardware_.calibration() != nullptr && ccd_ == corva::Ccd::kImaging) {
      if (Result<CoolingStatus> c = cam->Cooling()) {
        if (c->ccdCelsius && std::isfinite(*c->ccdCelsius)) {
          list.push_back({{"Name", "CCDTemperature"}, {"Value", *c->ccdCelsius}});
        }
        if (c->ambientCelsius && std::isfinite(*c->ambientCelsius)) {
          list.push_back({{"Name", "HeatSinkTemperature"}, {"Value", *c->ambientCelsius}});
        }
        list.push_back({{"Name", "CoolerPower"}, {"Value", c->powerPercent}});
      }
    }
    list.push_back(
        {{"Name", "PercentCompleted"}, {"Value", static_cast<int>(std::lround(percent_.load()))}});
    list.push_back({{"Name", "TimeStamp"}, {"Value", UtcText(std::chrono::system_clock::now())}});
    return Answer::Of(list);
  }
  // imagearray, in whichever form the server sends it
  (void)imageBytes;
  // An aborted exposure leaves failure_ empty, so its client gets the plain "no image is ready"
  // and not a failure.
  if (!imageReady_ || !pixels_) {
    // After a failed exposure, what failed.
    return Answer::Error(kInvalidOperation,
                         failure_.empty() ? "no image is ready" : "no image: " + failure_);
  }
  Answer a;
  a.pixels = pixels_;
  a.width = width_;
  a.height = height_;
  return a;
}

Answer CameraDevice::SetConnected(bool want) {
  std::unique_lock<std::mutex> hold(mutex_);
  // Asking for the present state does nothing. Without this a second connect would Acquire again,
  // while the device gives back only one share when it disconnects.
  if (want == connected_) return Answer::Done();
  if (!want) {
    // The exposure thread takes mutex_ to record how it ended, so joining it with the lock held
    // would deadlock.
    hold.unlock();
    abort_ = true;
    if (worker_.joinable()) worker_.join();
    hold.lock();
    connected_ = false;
    hardware_.Release();
    return Answer::Done();
  }
  // Locks are taken in the order device, then Hardware. Hardware never calls back into a device,
  // so the two cannot wait on each other.
  if (std::string e = hardware_.Acquire(); !e.empty()) return Answer::Error(kDriverError, e);
  const CcdDescription* d = camera()->identity().Find(ccd_);
  if (d == nullptr) {
    // Acquire has succeeded but the device stays disconnected, so neither a later disconnect nor
    // the destructor would give this share back.
    hardware_.Release();
    return Answer::Error(kInvalidOperation, "this camera has no tracking CCD");
  }
  // The device keeps a copy of its own, which Description() hands out without going back to the
  // camera.
  description_ = *d;
  connected_ = true;
  // Each connection starts from the first readout mode, unbinned, with the full frame, whatever an
  // earlier client had set.
  readoutMode_ = 0;
  binX_ = binY_ = 1;
  startX_ = startY_ = 0;
  numX_ = d->width;
  numY_ = d->height;
  return Answer::Done();
}

Answer CameraDevice::Put(const std::string& member, const Parameters& p) {
  if (member == "connected") {
    auto c = BooleanParameter(p, "Connected");
    if (!c.value) return c.bad;
    return SetConnected(*c.value);
  }
  if (member == "connect" || member == "disconnect") {
    // Interface 4: the change goes on behind the answer, with Connecting
    // true until it is done.
    const std::lock_guard<std::mutex> one(connectorMutex_);
    if (connecting_) return Answer::Error(kInvalidOperation, "a connection change is under way");
    // A thread that has finished stays joinable, and assigning over a joinable std::thread ends
    // the program. As connecting_ is false, the old thread has nothing left to do and the join is
    // short. It never takes connectorMutex_, so joining under that lock cannot deadlock.
    if (connector_.joinable()) connector_.join();
    // Set before the thread starts, so a client that polls Connecting straight after the answer
    // cannot read false too early.
    connecting_ = true;
    connector_ = std::thread([this, want = member == "connect"] {
      const Answer a = SetConnected(want);
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        connectFailure_ = a.error != 0 ? a.message : std::string();
      }
      // Cleared last: a client that sees Connecting turn false and then meets the not-connected
      // error finds the reason already stored.
      connecting_ = false;
    });
    return Answer::Done();
  }
  static const std::set<std::string> known = {
      "binx",          "biny",         "numx",          "numy",       "startx",     "starty",
      "startexposure", "stopexposure", "abortexposure", "pulseguide", "readoutmode"};
  if (known.count(member) == 0) return Answer::Bad("no member " + member + " of a camera to set");
  // The parameters first: a request that names none is no request.
  static const std::map<std::string, std::string> integerOf = {{"binx", "BinX"},
                                                               {"biny", "BinY"},
                                                               {"numx", "NumX"},
                                                               {"numy", "NumY"},
                                                               {"startx", "StartX"},
                                                               {"starty", "StartY"},
                                                               {"readoutmode", "ReadoutMode"}};
  std::optional<long long> integer;
  if (auto name = integerOf.find(member); name != integerOf.end()) {
    auto v = IntegerParameter(p, name->second);
    if (!v.value) return v.bad;
    integer = v.value;
  }
  std::optional<double> duration;
  std::optional<bool> light;
  std::optional<long long> direction;
  if (member == "startexposure") {
    auto seconds = NumberParameter(p, "Duration");
    if (!seconds.value) return seconds.bad;
    auto l = BooleanParameter(p, "Light");
    if (!l.value) return l.bad;
    duration = seconds.value;
    light = l.value;
  }
  if (member == "pulseguide") {
    auto d = IntegerParameter(p, "Direction");
    if (!d.value) return d.bad;
    auto ms = IntegerParameter(p, "Duration");
    if (!ms.value) return ms.bad;
    direction = d.value;
    // For a pulse, integer carries the milliseconds; pulseguide is not in integerOf, so nothing
    // else has filled it.
    integer = ms.value;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  if (!connected_) return NotConnected();
  const std::shared_ptr<Camera> cam = camera();
  const CcdDescription& d = *Description();
  // The index is within the list, since readoutMode_ is 0 after connecting and changes only after
  // a check against the size of Groups.
  const Group group = Groups(d)[static_cast<std::size_t>(readoutMode_)];
  if (member == "binx" || member == "biny") {
    const int most = MostBinning(d, member == "biny");
    if (*integer < 1 || *integer > most) {
      return Answer::Error(kInvalidValue, member + " is 1 to " + std::to_string(most));
    }
    const int n = static_cast<int>(*integer);
    // Where the readout mode bins squares, one binning serves both axes;
    // whether it is one of the mode's is checked at StartExposure.
    if (group != Group::kRowsChosen) {
      // BinX = 2 and BinY = 2 have the same effect here: both axes become 2. The subframe is not
      // rescaled, so a client that changes the binning sets NumX and NumY anew.
      binX_ = binY_ = n;
    } else {
      (member == "binx" ? binX_ : binY_) = n;
    }
    return Answer::Done();
  }
  if (member == "numx" || member == "numy" || member == "startx" || member == "starty") {
    // Checked at StartExposure, as the standard has it; only the sign here.
    if (*integer < 0 || *integer > 100000) {
      return Answer::Error(kInvalidValue, member + " cannot be " + std::to_string(*integer));
    }
    int& field = member == "numx"     ? numX_
                 : member == "numy"   ? numY_
                 : member == "startx" ? startX_
                                      : startY_;
    // The upper bound of 100000 makes the cast lossless and keeps a start plus a size at 200000 or
    // less, so the sums in StartExposure cannot overflow an int.
    field = static_cast<int>(*integer);
    return Answer::Done();
  }
  if (member == "readoutmode") {
    const auto count = static_cast<long long>(Groups(d).size());
    if (*integer < 0 || *integer >= count) {
      return Answer::Error(kInvalidValue,
                           "ReadoutMode is 0 to " + std::to_string(count - 1) + " (ReadoutModes)");
    }
    readoutMode_ = static_cast<int>(*integer);
    // Leaving the rows-chosen group with 2 x 40 would keep a pair that square modes do not have;
    // BinY follows BinX, giving 2 x 2.
    if (Groups(d)[static_cast<std::size_t>(readoutMode_)] != Group::kRowsChosen) binY_ = binX_;
    return Answer::Done();
  }
  if (member == "startexposure") {
    // StartExposure locks mutex_ itself and would deadlock if it were still held. In the gap
    // another client may disconnect, which is why it tests connected_ again.
    hold.unlock();
    return StartExposure(*duration, *light);
  }
  if (member == "stopexposure" || member == "abortexposure") {
    (member == "stopexposure" ? stop_ : abort_) = true;
    // A stop only raises its flag and answers at once; the exposure thread then reads out what has
    // been collected. An abort waits for that thread to end and discards the image.
    if (member == "abortexposure") {
      hold.unlock();
      if (worker_.joinable()) worker_.join();
      hold.lock();
      // The thread may have completed its image before it noticed the abort, so the result is
      // cleared only after the join.
      imageReady_ = false;
      pixels_.reset();
    }
    return Answer::Done();
  }
  // pulseguide
  hold.unlock();
  if (*direction < 0 || *direction > 3) {
    return Answer::Error(kInvalidValue, "Direction is 0 north, 1 south, 2 east or 3 west");
  }
  if (*integer < 0 || *integer > 600000) {
    return Answer::Error(kInvalidValue, "Duration is 0 to 600000 milliseconds");
  }
  // The number becomes the enumerator unchanged, so GuideDirection has to follow the order in the
  // message above: 0 north, 1 south, 2 east, 3 west.
  const auto toward = static_cast<GuideDirection>(*direction);
  if (std::error_code e =
          cam->StartGuide(GuidePulse::One(toward, std::chrono::milliseconds(*integer)))) {
    return Answer::Error(kDriverError, e.message());
  }
  return Answer::Done();
}

std::optional<Answer> CameraDevice::Cooling(bool put, const std::string& member,
                                            const Parameters& p) {
  static const std::set<std::string> members = {"ccdtemperature", "heatsinktemperature",
                                                "coolerpower", "cooleron", "setccdtemperature"};
  if (members.count(member) == 0) return std::nullopt;
  const std::shared_ptr<const TemperatureCalibration> calibration = hardware_.calibration();
  if (calibration == nullptr || ccd_ != corva::Ccd::kImaging) {
    return Answer::Error(kNotImplemented, member + " needs a temperature calibration, on camera 0");
  }
  if (put && member != "cooleron" && member != "setccdtemperature") {
    return Answer::Bad(member + " cannot be set");
  }
  std::optional<double> celsius;
  std::optional<bool> on;
  if (put && member == "setccdtemperature") {
    auto v = NumberParameter(p, "SetCCDTemperature");
    if (!v.value) return v.bad;
    celsius = v.value;
  }
  if (put && member == "cooleron") {
    auto v = BooleanParameter(p, "CoolerOn");
    if (!v.value) return v.bad;
    on = v.value;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  if (!connected_) return NotConnected();
  const std::shared_ptr<Camera> cam = camera();
  // Answers from the remembered setpoint, without asking the camera, so it works with the cooler
  // off.
  if (!put && member == "setccdtemperature") return Answer::Of(setpointCelsius_);
  if (celsius) {
    if (*celsius < -280 || *celsius > 100) {
      return Answer::Error(kInvalidValue, "SetCCDTemperature must be -280 to 100 degrees C");
    }
    // Checks that the calibration can turn the temperature into a sensor reading. This comes
    // before the store, so a refused value leaves the old setpoint in force.
    if (!calibration->Reading(*celsius)) {
      return Answer::Error(kInvalidValue, "the calibration does not reach that temperature");
    }
    setpointCelsius_ = *celsius;
    // With the cooler off the new setpoint is only remembered until CoolerOn. With it on, the line
    // below makes the request go on as if CoolerOn had been sent, so the camera regulates to the
    // new value at once.
    if (!coolerOn_) return Answer::Done();
    on = true;
  }
  if (on) {
    // Copied while the lock is held, because another request may change the member once it is
    // released.
    const double setpoint = setpointCelsius_;
    hold.unlock();
    const std::error_code e = *on ? cam->RegulateCelsius(setpoint) : cam->CoolingOff();
    if (e) return Answer::Error(kDriverError, e.message());
    hold.lock();
    // Updated only after the camera has accepted the command. The flag decides whether a new
    // setpoint is sent on at once; a client reading CoolerOn gets the camera's own regulating
    // state instead.
    coolerOn_ = *on;
    return Answer::Done();
  }
  hold.unlock();
  Result<CoolingStatus> s = cam->Cooling();
  if (!s) return Answer::Error(kDriverError, s.error().message());
  if (member == "cooleron") return Answer::Of(s->regulating);
  if (member == "coolerpower") return Answer::Of(s->powerPercent);
  const std::optional<double>& t = member == "ccdtemperature" ? s->ccdCelsius : s->ambientCelsius;
  if (!t || !std::isfinite(*t)) {
    return Answer::Error(kDriverError, "the calibration cannot place the sensor's reading");
  }
  return Answer::Of(*t);
}

Answer CameraDevice::StartExposure(double seconds, bool light) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (!connected_) return NotConnected();
  const CcdDescription& d = *Description();
  if (seconds < 0 || seconds > LongestExposure(ccd_).count()) {
    return Answer::Error(kInvalidValue, "Duration must be 0 to " +
                                            std::to_string(LongestExposure(ccd_).count()) + " s");
  }
  const Group group = Groups(d)[static_cast<std::size_t>(readoutMode_)];
  const Chosen chosen = ModeFor(d, group, binX_, binY_);
  if (chosen.mode == nullptr) {
    return Answer::Error(kInvalidValue, "readout mode " + std::to_string(readoutMode_) +
                                            " has no binning " + std::to_string(binX_) + " x " +
                                            std::to_string(binY_));
  }
  ReadoutRequest readout;
  readout.mode = chosen.mode->mode;
  readout.rowsPerLine = chosen.rowsPerLine;
  // Asked before the window is filled in, so the shape is that of the whole binned image, against
  // which the subframe is then checked.
  Result<ReadoutShape> shape = camera()->Shape(ccd_, readout);
  if (!shape) return Answer::Error(kInvalidValue, shape.error().message());
  const int w = shape->width;
  const int h = shape->height;
  // The subframe counts binned pixels. If the image is 1000 wide unbinned and 500 wide at 2 x 2, a
  // NumX still at 1000 is refused here until the client lowers it to 500 or less.
  if (numX_ < 1 || numY_ < 1 || startX_ + numX_ > w || startY_ + numY_ > h) {
    return Answer::Error(kInvalidValue, "the subframe does not fit the binned image of " +
                                            std::to_string(w) + " x " + std::to_string(h));
  }
  const int state = state_.load();
  if (state == kExposing || state == kReading) {
    return Answer::Error(kInvalidOperation, "an exposure is under way");
  }
  // Joining with mutex_ held works here because Expose sets its final state as its last act under
  // that lock. Seeing neither kExposing nor kReading with the lock in hand means the old thread
  // needs it no more.
  if (worker_.joinable()) worker_.join();
  ExposureRequest request =
      ExposureRequest::Of(Seconds(seconds), light ? FrameType::kLight : FrameType::kDark);
  readout.window = Window{startX_, startY_, numX_, numY_};
  readout.readCooling = false;
  // Flags left over from an earlier abort, stop or disconnect would end the new exposure at its
  // first check, so they are cleared before the thread starts.
  abort_ = false;
  stop_ = false;
  imageReady_ = false;
  pixels_.reset();
  failure_.clear();
  percent_ = 0;
  // Set here under the lock and not in the thread, so a second start arriving before the thread
  // first runs is already refused.
  state_ = kExposing;
  lastDuration_ = seconds;
  lastStart_ = std::chrono::system_clock::now();
  // The request and the readout are locals of this call, so the thread takes copies.
  worker_ = std::thread([this, request, readout] { Expose(request, readout); });
  return Answer::Done();
}

void CameraDevice::Expose(ExposureRequest request, ReadoutRequest readout) {
  const std::shared_ptr<Camera> cam = camera();
  Camera& c = *cam;
  // The common way out for errors and aborts. An abort passes an empty code, which leaves failure_
  // empty and the state kIdle; an error stores its message and ends in kError, unless an abort was
  // asked for meanwhile.
  auto fail = [&](std::error_code e) {
    (void)c.AbortExposure(ccd_);
    const std::lock_guard<std::mutex> hold(mutex_);
    failure_ = e ? e.message() : std::string();
    state_ = abort_ ? kIdle : kError;
  };
  if (std::error_code e = c.StartExposure(ccd_, request)) return fail(e);
  const double duration = c.ExposureDuration(request).count();
  // Exposing takes the first 90 percent, the readout the rest.
  for (;;) {
    if (abort_) return fail({});
    Result<ExposureProgress> p = c.Progress(ccd_);
    if (!p) return fail(p.error());
    // The camera reports that the exposure has run its length; a stop leaves the loop early by the
    // next line. Both go on to EndExposure and the readout.
    if (p->state != ExposureState::kExposing) break;
    if (stop_) break;
    // For a 10 s exposure, 5 s elapsed gives 45 percent. The cap holds the figure at 90 if the
    // clock runs past the end, and a zero duration skips the division.
    if (duration > 0) percent_ = std::min(90.0, 90.0 * p->elapsed.count() / duration);
    // Sleeps for the time left, but between 0.01 and 0.1 s: with 5 s to go it pauses 0.1 s, with
    // 0.04 s to go 0.04 s. The upper limit bounds how long a stop or abort waits to be noticed,
    // the lower one keeps the loop from spinning.
    c.clock().Pause(Seconds(std::clamp(duration - p->elapsed.count(), 0.01, 0.1)));
  }
  // Measured before EndExposure, while the progress still tells how long the CCD was exposed. It
  // is capped at the planned duration, which also stands in if the camera gives no progress.
  const double exposed = [&] {
    Result<ExposureProgress> p = c.Progress(ccd_);
    return p ? std::min(p->elapsed.count(), duration) : duration;
  }();
  state_ = kReading;
  percent_ = 90;
  if (std::error_code e = c.EndExposure(ccd_)) return fail(e);
  readout.progress = [&](int done, int all) {
    // Spreads the readout over the last tenth: 50 of 200 done gives 92.5. The return value turns
    // false once abort_ is set, which is how an abort reaches a readout in progress.
    if (all > 0) percent_ = 90.0 + 10.0 * done / all;
    return !abort_.load();
  };
  Result<Image> image = c.ReadOut(ccd_, readout);
  if (!image) return fail(image.error());
  const std::lock_guard<std::mutex> hold(mutex_);
  if (stop_) lastDuration_ = exposed;
  width_ = image->width;
  height_ = image->height;
  // The pixels are moved, not copied, into a vector that is const from then on. A new exposure
  // replaces the pointer and does not write into the old image.
  pixels_ = std::make_shared<const std::vector<std::uint16_t>>(std::move(image->pixels));
  imageReady_ = true;
  percent_ = 100;
  state_ = kIdle;
}

}  // namespace corva::alpaca
