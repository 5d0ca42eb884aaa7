#include "capture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "corvaa32.h"
#include "files.h"
#include "png_preview.h"
#include "progress.h"
#include "result_text.h"

namespace corva::capture {
namespace {

// The driver presents the bias of every offset-corrected pixel at this level.
constexpr int kPedestal = 100;
// Status queries while the camera exposes; also the resolution of the bar.
constexpr double kPollSeconds = 0.1;
constexpr double kShortestPollSeconds = 0.01;
// How long past the exposure time the camera may take to report it done.
constexpr double kCompletionGraceSeconds = 10.0;

// Gains and pixel sizes come as four decimal digits, one per nibble, two of
// them after the point: 0x0230 is 2.30.
double DecimalDigits(std::uint32_t word) {
  double value = 0;
  for (int shift = 12; shift >= 0; shift -= 4) value = value * 10 + ((word >> shift) & 0xF);
  return value / 100.0;
}

std::string UtcNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) %
                std::chrono::seconds(1);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

// How a readout mode shapes the image.
struct ModeShape {
  std::uint16_t modeWord = 0;
  int width = 0;   // binned pixels per line
  int height = 0;  // lines
  int xBinning = 1;
  int yBinning = 1;
  double xPixelMicrons = 0;
  double yPixelMicrons = 0;
  double gain = 0;
};

class Session {
 public:
  Session(const Options& options, CameraConnection& camera, std::FILE* out, std::FILE* err)
      : o_(options), camera_(camera), out_(out), err_(err) {}

  CaptureOutcome Run();

 private:
  // Runs one camera command; on failure reports it and returns false.
  bool Command(CorvaCameraCommand command, void* parameters, void* results, std::string_view what) {
    std::int16_t code = DuzUruCommand(command, parameters, results);
    if (code == ResOk) return true;
    std::fprintf(err_, "corva-capture: %.*s failed: %.*s (%d): %.*s\n",
                 static_cast<int>(what.size()), what.data(),
                 static_cast<int>(tools::ResultName(code).size()), tools::ResultName(code).data(),
                 code, static_cast<int>(tools::ResultAdvice(code).size()),
                 tools::ResultAdvice(code).data());
    if (command == CmdCcdInfo && code == ResBadParameter && o_.ccd == 1) {
      std::fprintf(err_, "corva-capture: a single-CCD camera has no tracking CCD\n");
    }
    return false;
  }

  CaptureOutcome Fail(int exitCode) {
    outcome_.exitCode = exitCode;
    return std::move(outcome_);
  }

  void Error(const std::string& message) {
    std::fprintf(err_, "corva-capture: %s\n", message.c_str());
  }

  bool bars() const { return o_.progress && IsTerminal(err_); }

  bool ShapeFromInfo(const CcdInfo& info);
  bool ResolveWindow();
  bool ReadDark();
  bool MatchDark();
  bool SetCooling();
  bool Expose();
  bool WaitForExposure();
  bool ReadOut();
  void EndQuietly();

  const Options& o_;
  CameraConnection& camera_;
  std::FILE* out_;
  std::FILE* err_;
  CaptureOutcome outcome_;
  ModeShape shape_;
  Subframe window_;
  FitsFrame dark_;
  std::string cameraName_;
  std::uint32_t exposedHundredths_ = 0;
};

bool Session::ShapeFromInfo(const CcdInfo& info) {
  const ReadoutModeRow* row = nullptr;
  for (int i = 0; i < std::min<int>(info.modeCount, 20); ++i) {
    if (info.modes[i].mode == o_.mode) row = &info.modes[i];
  }
  if (row == nullptr || info.modeCount == 0) {
    Error("readout mode " + std::to_string(o_.mode) + " is not offered by this CCD; it offers " +
          (info.modeCount == 0 ? std::string("none")
                               : "modes 0 to " + std::to_string(info.modeCount - 1)));
    return false;
  }
  const ReadoutModeRow& unbinned = info.modes[0];
  ModeShape& s = shape_;
  s.modeWord = static_cast<std::uint16_t>(o_.mode);
  s.xBinning = o_.mode % 3 + 1;
  if (o_.mode <= 2) {
    s.yBinning = o_.mode + 1;
  } else if (o_.mode <= 5) {
    s.yBinning = o_.rowsPerLine;
    s.modeWord = static_cast<std::uint16_t>(o_.mode | (o_.rowsPerLine << 8));
  } else {
    s.yBinning = o_.mode - 5;
  }
  s.width = row->width;
  // Modes whose rows per line the caller chooses list no height.
  s.height = row->height != 0 ? row->height : unbinned.height / s.yBinning;
  s.xPixelMicrons = DecimalDigits(row->pixelWidth & 0xFFFF);
  s.yPixelMicrons = DecimalDigits(unbinned.pixelHeight & 0xFFFF) * s.yBinning;
  s.gain = DecimalDigits(row->gain);
  if (s.width <= 0 || s.height <= 0) {
    Error("readout mode " + std::to_string(o_.mode) + " gives no image on this CCD");
    return false;
  }
  return true;
}

bool Session::ResolveWindow() {
  Subframe w = o_.subframe.value_or(Subframe{});
  if (w.width == 0) w.width = shape_.width - w.x;
  if (w.height == 0) w.height = shape_.height - w.y;
  if (w.x >= shape_.width || w.y >= shape_.height || w.width <= 0 || w.height <= 0 ||
      w.x + w.width > shape_.width || w.y + w.height > shape_.height) {
    Error("--subframe " + std::to_string(w.x) + "," + std::to_string(w.y) + "," +
          std::to_string(w.width) + "," + std::to_string(w.height) +
          " does not fit the image of this readout mode, " + std::to_string(shape_.width) + " x " +
          std::to_string(shape_.height));
    return false;
  }
  window_ = w;
  return true;
}

bool Session::ReadDark() {
  if (!o_.dark) return true;
  if (FitsResult r = ReadFits(*o_.dark, dark_); !r.ok()) {
    Error("--dark: " + r.error);
    return false;
  }
  return true;
}

bool Session::MatchDark() {
  if (!o_.dark) return true;
  if (dark_.xBinning != shape_.xBinning || dark_.yBinning != shape_.yBinning) {
    Error("--dark: " + *o_.dark + " is binned " + std::to_string(dark_.xBinning) + " x " +
          std::to_string(dark_.yBinning) + ", the image " + std::to_string(shape_.xBinning) +
          " x " + std::to_string(shape_.yBinning));
    return false;
  }
  const Image& d = dark_.image;
  if (dark_.xOrigin > window_.x || dark_.yOrigin > window_.y ||
      dark_.xOrigin + d.width < window_.x + window_.width ||
      dark_.yOrigin + d.height < window_.y + window_.height) {
    Error("--dark: " + *o_.dark + " (" + std::to_string(d.width) + " x " +
          std::to_string(d.height) + " at " + std::to_string(dark_.xOrigin) + "," +
          std::to_string(dark_.yOrigin) + ") does not cover the window being read");
    return false;
  }
  double seconds = exposedHundredths_ / 100.0;
  if (dark_.exposureSeconds && std::fabs(*dark_.exposureSeconds - seconds) > 0.005) {
    std::fprintf(err_, "corva-capture: warning: the dark was exposed %.2f s, this image %.2f s\n",
                 *dark_.exposureSeconds, seconds);
  }
  return true;
}

bool Session::SetCooling() {
  if (!o_.cooling) return true;
  CoolingParams p{o_.cooling->mode, o_.cooling->setpoint};
  return Command(CmdSetCooling, &p, nullptr, "setting the cooling");
}

bool Session::Expose() {
  StartParams p{};
  p.ccd = static_cast<std::uint16_t>(o_.ccd);
  p.exposureTime = o_.exposureHundredths;
  p.shutterCode = o_.shutterCode;
  outcome_.header.dateObs = UtcNow();
  return Command(CmdStartExposure, &p, nullptr, "starting the exposure");
}

bool Session::WaitForExposure() {
  const double seconds = exposedHundredths_ / 100.0;
  const double start = camera_.Seconds();
  ProgressBar bar(err_, "exposing", seconds, "s", 1, bars());
  for (;;) {
    QueryParams q{CmdStartExposure};
    QueryResult r{};
    if (!Command(CmdQueryStatus, &q, &r, "asking for the exposure status")) return false;
    const double elapsed = camera_.Seconds() - start;
    const int state = (r.status >> (2 * o_.ccd)) & 3;
    if (state == 3) break;  // complete
    if (state != 2) {
      Error("the camera stopped exposing without completing (status word " +
            std::to_string(r.status) + "); take the image again");
      return false;
    }
    if (elapsed > seconds + kCompletionGraceSeconds) {
      Error("the camera still reports the CCD exposing " +
            std::to_string(static_cast<int>(elapsed - seconds)) +
            " s after the exposure should have ended; power-cycle the camera and try again");
      return false;
    }
    bar.Update(elapsed);
    camera_.Pause(std::clamp(seconds - elapsed, kShortestPollSeconds, kPollSeconds));
  }
  bar.Finish();
  return true;
}

bool Session::ReadOut() {
  const auto ccd = static_cast<std::uint16_t>(o_.ccd);
  EndParams end{ccd};
  if (!Command(CmdEndExposure, &end, nullptr, "ending the exposure")) return false;
  if (window_.y > 0) {
    DumpParams dump{ccd, shape_.modeWord, static_cast<std::int16_t>(window_.y)};
    if (!Command(CmdDumpLines, &dump, nullptr, "discarding the lines above the window")) {
      return false;
    }
  }

  Image& image = outcome_.image;
  image.width = window_.width;
  image.height = window_.height;
  image.pixels.assign(
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height), 0);
  const bool subtract = o_.dark.has_value();
  ProgressBar bar(err_, "reading", image.height, "lines", 0, bars());
  for (int y = 0; y < image.height; ++y) {
    std::uint16_t* line = &image.at(0, y);
    if (subtract) {
      const int dy = window_.y + y - dark_.yOrigin;
      const int dx = window_.x - dark_.xOrigin;
      std::copy_n(&dark_.image.at(dx, dy), image.width, line);
    }
    ReadoutParams p{ccd, shape_.modeWord, static_cast<std::int16_t>(window_.x),
                    static_cast<std::int16_t>(window_.width)};
    if (!Command(subtract ? CmdReadoutSubtract : CmdReadoutLine, &p, line,
                 "reading line " + std::to_string(y) + " out")) {
      return false;
    }
    bar.Update(y + 1);
  }
  bar.Finish();
  return true;
}

// After a failure with the CCD exposing, leaves it idle so that the next
// program finds the camera ready; what this reports is of no further use.
void Session::EndQuietly() {
  EndParams end{static_cast<std::uint16_t>(o_.ccd | 0x8000)};
  (void)DuzUruCommand(CmdEndExposure, &end, nullptr);
}

CaptureOutcome Session::Run() {
  if (int code = CheckFiles(o_, err_); code != kExitOk) return Fail(code);
  if (!ReadDark()) return Fail(kExitFailed);

  LinkParams link = camera_.LinkRequest();
  LinkResult linked{};
  if (!Command(CmdLink, &link, &linked, "linking to the camera")) return Fail(kExitFailed);

  CcdInfoParams infoRequest{static_cast<std::int16_t>(o_.ccd)};
  CcdInfo info{};
  if (!Command(CmdCcdInfo, &infoRequest, &info, "asking for the CCD information")) {
    return Fail(kExitFailed);
  }
  // On the dual-CCD cameras shutter code 1 takes 11 hundredths off the time
  // the camera exposes.
  exposedHundredths_ = o_.exposureHundredths;
  const bool dualCcd = linked.cameraKind != KindLumio && linked.cameraKind != KindCorvaP;
  if (dualCcd && o_.shutterCode == 1) {
    exposedHundredths_ = exposedHundredths_ > 11 ? exposedHundredths_ - 11 : 0;
  }
  cameraName_.assign(info.name, ::strnlen(info.name, sizeof info.name));
  if (!ShapeFromInfo(info) || !ResolveWindow()) return Fail(kExitUsage);
  if (!MatchDark()) return Fail(kExitFailed);
  if (!SetCooling()) return Fail(kExitFailed);

  if (!Expose() || !WaitForExposure()) {
    EndQuietly();
    return Fail(kExitFailed);
  }
  if (!ReadOut()) return Fail(kExitFailed);

  ExposureHeader& h = outcome_.header;
  h.exposureSeconds = exposedHundredths_ / 100.0;
  h.xBinning = shape_.xBinning;
  h.yBinning = shape_.yBinning;
  h.xPixelMicrons = shape_.xPixelMicrons;
  h.yPixelMicrons = shape_.yPixelMicrons;
  h.instrument = cameraName_;
  h.imageType = FrameTypeName(o_.frame);
  h.gain = shape_.gain;
  h.pedestal = -kPedestal;
  h.xOrigin = window_.x;
  h.yOrigin = window_.y;
  h.object = o_.object;
  h.ccdName = o_.ccd == 0 ? "imaging" : "tracking";
  h.readoutMode = o_.mode;
  if (camera_.KnowsTemperature()) {
    CoolingStatus cooling{};
    if (!Command(CmdCoolingStatus, nullptr, &cooling, "reading the CCD temperature")) {
      return Fail(kExitFailed);
    }
    h.ccdTemperature = camera_.Celsius(cooling.readingB);
  }

  if (FitsResult r = WriteFits(o_.output, outcome_.image, h); !r.ok()) {
    Error(r.error);
    return Fail(kExitFailed);
  }
  if (o_.preview) {
    if (std::string e = WritePreview(*o_.preview, outcome_.image); !e.empty()) {
      Error(e);
      return Fail(kExitFailed);
    }
  }
  std::fprintf(out_, "%s: %d x %d, %.2f s, %s, %s CCD, binned %d x %d\n", o_.output.c_str(),
               outcome_.image.width, outcome_.image.height, h.exposureSeconds, cameraName_.c_str(),
               h.ccdName.c_str(), h.xBinning, h.yBinning);
  if (o_.preview) std::fprintf(out_, "%s: preview\n", o_.preview->c_str());
  return std::move(outcome_);
}

}  // namespace

int CheckFiles(const Options& options, std::FILE* err) {
  struct Role {
    const char* option;
    const std::string* path;
    bool output;
  };
  auto optional = [](const std::optional<std::string>& path) { return path ? &*path : nullptr; };
  const Role roles[] = {{"--output", &options.output, true},
                        {"--preview", optional(options.preview), true},
                        {"--dark", optional(options.dark), false},
                        {"--scene", optional(options.scene), false}};
  for (const Role& role : roles) {
    if (role.path == nullptr) continue;
    PathProblem problem = role.output ? OutputProblem(*role.path) : InputProblem(*role.path);
    if (!problem) continue;
    std::fprintf(err, "corva-capture: %s%s%s\n", role.output ? "" : role.option,
                 role.output ? "" : ": ", problem.message.c_str());
    return problem.usage ? kExitUsage : kExitFailed;
  }
  // One file in two roles would lose one of the outputs, or overwrite an
  // input that is only ever read.
  for (std::size_t i = 0; i < std::size(roles); ++i) {
    for (std::size_t j = i + 1; j < std::size(roles); ++j) {
      const Role& a = roles[i];
      const Role& b = roles[j];
      if (a.path == nullptr || b.path == nullptr || !(a.output || b.output)) continue;
      if (SameFile(*a.path, *b.path)) {
        std::fprintf(err, "corva-capture: %s %s and %s %s are the same file\n", a.option,
                     a.path->c_str(), b.option, b.path->c_str());
        return kExitUsage;
      }
    }
  }
  return kExitOk;
}

CaptureOutcome Capture(const Options& options, CameraConnection& camera, std::FILE* out,
                       std::FILE* err) {
  return Session(options, camera, out, err).Run();
}

int RunCapture(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  const char* program = argc > 0 ? argv[0] : "corva-capture";
  ParseResult parsed = ParseOptions(argc, argv);
  if (!parsed.ok()) {
    std::fprintf(err, "corva-capture: %s\n", parsed.error.c_str());
    return kExitUsage;
  }
  if (parsed.options.help) {
    std::fputs(HelpText(program).c_str(), out);
    return kExitOk;
  }
  if (int code = CheckFiles(parsed.options, err); code != kExitOk) return code;
  std::string error;
  std::unique_ptr<CameraConnection> camera = OpenCamera(parsed.options, error);
  if (!camera) {
    std::fprintf(err, "corva-capture: %s\n", error.c_str());
    return kExitFailed;
  }
  return Capture(parsed.options, *camera, out, err).exitCode;
}

}  // namespace corva::capture
