/*
 * Runs the program from its arguments to the written files. RunCapture parses, checks the files
 * and opens the camera, then Capture hands over to a Session, which links, settles everything that
 * stays the same for the series, and exposes, reads out and saves the images one by one. The steps
 * build up shared requests, so their order matters: the readout's shape comes before the dark that
 * must fit it, and both before the first exposure. A step that fails prints its own message and
 * returns false, which leaves the caller just the exit status to choose.
 */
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

#include "error_text.h"
#include "files.h"
#include "guiding.h"
#include "png_preview.h"
#include "progress.h"

namespace corva::capture {
namespace {

// Keeps references to the options and the connection, so both must outlive it. Run moves the
// outcome out at its end, so a session serves for one run.
class Session {
 public:
  Session(const Options& options, CameraConnection& connection, std::FILE* out, std::FILE* err)
      : o_(options), connection_(connection), out_(out), err_(err) {}

  CaptureOutcome Run();

 private:
  // Reports a failed step.
  void Failed(std::string_view what, std::error_code error) {
    // The length goes with the text because a string_view need not end in a null character.
    std::fprintf(err_, "corva-capture: %.*s failed: %s\n", static_cast<int>(what.size()),
                 what.data(), tools::FailureText(error).c_str());
  }

  CaptureOutcome Fail(int exitCode) {
    outcome_.exitCode = exitCode;
    return std::move(outcome_);
  }

  void Error(const std::string& message) {
    std::fprintf(err_, "corva-capture: %s\n", message.c_str());
  }

  bool bars() const { return o_.progress && IsTerminal(err_); }
  Ccd ccd() const { return o_.ccd == 0 ? Ccd::kImaging : Ccd::kTracking; }

  bool ResolveShape();
  bool ReadDark();
  bool MatchDark();
  bool SetCooling();
  bool Expose();
  bool WaitForExposure();
  bool ReadOut();
  bool TakeImage(int index, SelfGuiding* guiding);

  const Options& o_;
  CameraConnection& connection_;
  // Null until Run has linked; the steps below use it without a check.
  Camera* camera_ = nullptr;
  std::FILE* out_;
  std::FILE* err_;
  CaptureOutcome outcome_;
  // Filled in stages: mode and window by ResolveShape, the dark by MatchDark, the progress
  // callback by each ReadOut.
  ReadoutRequest readout_;
  ReadoutShape shape_;
  ExposureRequest exposure_;
  // readout_.dark points into this frame, so it must stay unchanged from MatchDark to the last
  // readout.
  FitsFrame dark_;
};

// Asks for the shape twice, first without a window and then with it, so that a mode the CCD cannot
// serve and a subframe that does not fit get different messages.
bool Session::ResolveShape() {
  const CcdDescription* ccd = camera_->identity().Find(this->ccd());  // Run checked it
  readout_.mode = o_.mode;
  // Modes outside 3 to 5 get 1 here, whatever the options hold.
  readout_.rowsPerLine = o_.mode >= 3 && o_.mode <= 5 ? o_.rowsPerLine : 1;
  readout_.readCooling = camera_->temperatureCalibration() != nullptr;
  const Result<ReadoutShape> whole = camera_->Shape(this->ccd(), readout_);
  if (!whole) {
    const int count = static_cast<int>(ccd->modes.size());
    if (ccd->Mode(o_.mode) == nullptr) {
      Error("readout mode " + std::to_string(o_.mode) + " is not offered by this CCD; it offers " +
            (count == 0 ? std::string("none") : "modes 0 to " + std::to_string(count - 1)));
    } else {
      Error("readout mode " + std::to_string(o_.mode) + " gives no image on this CCD");
    }
    return false;
  }
  Subframe w = o_.subframe.value_or(Subframe{});
  readout_.window = w;
  const Result<ReadoutShape> windowed = camera_->Shape(this->ccd(), readout_);
  if (!windowed) {
    // A size of 0 is spelled out for the message as the rest of the image: in one 640 wide, x 100
    // with width 0 is shown as 540. The request itself keeps the 0.
    if (w.width == 0) w.width = whole->width - w.x;
    if (w.height == 0) w.height = whole->height - w.y;
    Error("--subframe " + std::to_string(w.x) + "," + std::to_string(w.y) + "," +
          std::to_string(w.width) + "," + std::to_string(w.height) +
          " does not fit the image of this readout mode, " + std::to_string(whole->width) + " x " +
          std::to_string(whole->height));
    return false;
  }
  shape_ = *windowed;
  return true;
}

// After the readout's shape is known: a dark larger than the whole image of
// the readout cannot be one of its darks, and is not read.
bool Session::ReadDark() {
  if (!o_.dark) return true;
  const FitsLimit limit{shape_.width, shape_.height, "the readout"};
  if (FitsResult r = ReadFits(*o_.dark, limit, dark_); !r.ok()) {
    Error("--dark: " + r.error);
    return false;
  }
  return true;
}

// Needs shape_ and exposure_ settled and the dark read. Binning and coverage must fit, while a
// different exposure time is merely warned about.
bool Session::MatchDark() {
  if (!o_.dark) return true;
  const Image& d = dark_.image;
  if (d.xBinning != shape_.xBinning || d.yBinning != shape_.yBinning) {
    Error("--dark: " + *o_.dark + " is binned " + std::to_string(d.xBinning) + " x " +
          std::to_string(d.yBinning) + ", the image " + std::to_string(shape_.xBinning) + " x " +
          std::to_string(shape_.yBinning));
    return false;
  }
  const Window& w = shape_.window;
  // The dark may be larger than the window but must reach all four of its edges: 100 x 100 at 0,0
  // covers 90 x 90 at 10,10, but not 91 x 90 there.
  if (d.x > w.x || d.y > w.y || d.x + d.width < w.x + w.width || d.y + d.height < w.y + w.height) {
    Error("--dark: " + *o_.dark + " (" + std::to_string(d.width) + " x " +
          std::to_string(d.height) + " at " + std::to_string(d.x) + "," + std::to_string(d.y) +
          ") does not cover the window being read");
    return false;
  }
  const double seconds = camera_->ExposureDuration(exposure_).count();
  // A dark of 10.00 s passes quietly for an image of 10.004 s and draws the warning for one of
  // 10.01 s. A dark without an exposure time is not compared.
  if (dark_.exposureSeconds && std::fabs(*dark_.exposureSeconds - seconds) > 0.005) {
    std::fprintf(err_, "corva-capture: warning: the dark was exposed %.2f s, this image %.2f s\n",
                 *dark_.exposureSeconds, seconds);
  }
  readout_.dark = &d;
  return true;
}

bool Session::SetCooling() {
  if (!o_.cooling) return true;
  if (std::error_code e =
          camera_->SetCooling(static_cast<CoolingMode>(o_.cooling->mode), o_.cooling->setpoint)) {
    Failed("setting the cooling", e);
    return false;
  }
  return true;
}

bool Session::Expose() {
  if (std::error_code e = camera_->StartExposure(ccd(), exposure_)) {
    Failed("starting the exposure", e);
    return false;
  }
  return true;
}

bool Session::WaitForExposure() {
  const double seconds = camera_->ExposureDuration(exposure_).count();
  ProgressBar bar(err_, "exposing", seconds, "s", 1, bars());
  // Kept outside the callback so that the stall message can tell how late the camera is: 15.7 s
  // elapsed of a 10 s exposure is reported as 5 s.
  double elapsed = 0;
  const std::error_code e = camera_->WaitForExposure(ccd(), [&](const ExposureProgress& p) {
    elapsed = p.elapsed.count();
    bar.Update(elapsed);
  });
  // These two errors get advice of their own, so they are tested before the general message for
  // any other error.
  if (e == Errc::kNotExposing) {
    Error("the camera stopped exposing without completing; take the image again");
    return false;
  }
  if (e == Errc::kExposureStalled) {
    Error("the camera still reports the CCD exposing " +
          std::to_string(static_cast<int>(elapsed - seconds)) +
          " s after the exposure should have ended; power-cycle the camera and try again");
    return false;
  }
  if (e) {
    Failed("asking for the exposure status", e);
    return false;
  }
  bar.Finish();
  return true;
}

bool Session::ReadOut() {
  if (std::error_code e = camera_->EndExposure(ccd())) {
    Failed("ending the exposure", e);
    return false;
  }
  ProgressBar bar(err_, "reading", shape_.window.height, "lines", 0, bars());
  int linesDone = -1;  // 0 once the lines above the window are gone
  // The callback refers to locals of this call but is stored in a member, so it must be set anew
  // before each readout, as here.
  readout_.progress = [&](int done, int) {
    linesDone = done;
    if (done > 0) bar.Update(done);
    return true;
  };
  Result<corva::Image> image = camera_->ReadOut(ccd(), readout_);
  if (!image) {
    if (linesDone < 0 && shape_.window.y > 0) {
      Failed("discarding the lines above the window", image.error());
    } else {
      Failed("reading line " + std::to_string(std::max(linesDone, 0)) + " out", image.error());
    }
    return false;
  }
  bar.Finish();
  outcome_.image = std::move(*image);
  return true;
}

CaptureOutcome Session::Run() {
  // Capture can be called without RunCapture, so the files are checked here as well.
  if (int code = CheckFiles(o_, err_); code != kExitOk) return Fail(code);

  if (std::error_code e = connection_.Link()) {
    Failed("linking to the camera", e);
    return Fail(kExitFailed);
  }
  camera_ = &connection_.camera();
  // The options count in hundredths of a second: 150 becomes 1.5 s.
  exposure_ = ExposureRequest::Of(Seconds(o_.exposureHundredths / 100.0), o_.frame);
  // Must follow the line above, which sets the whole request and would overwrite the code.
  if (o_.shutterCode) exposure_.shutterCode = *o_.shutterCode;
  // ResolveShape uses the description of this CCD without a null check, so a missing CCD has to
  // end the run here.
  if (!camera_->identity().Find(ccd())) {
    Error("a single-CCD camera has no tracking CCD");
    return Fail(kExitFailed);
  }
  // A mode or window that does not fit is a mistake on the command line, hence the usage status.
  if (!ResolveShape()) return Fail(kExitUsage);
  if (!ReadDark() || !MatchDark()) return Fail(kExitFailed);
  // Comes after the shape and the dark are accepted, so a refused one leaves the cooling as it
  // was.
  if (!SetCooling()) return Fail(kExitFailed);

  std::optional<SelfGuiding> guiding;
  if (o_.guide) {
    if (!camera_->identity().Find(Ccd::kTracking)) {
      Error("--guide: a single-CCD camera has no tracking CCD to guide with");
      return Fail(kExitFailed);
    }
    guiding.emplace(o_, *camera_, out_);
    if (std::string e = guiding->Begin(); !e.empty()) {
      Error(e);
      return Fail(kExitFailed);
    }
  }
  for (int index = 0; index < o_.count; ++index) {
    // Runs between two images, not before the first: three images make two calls.
    if (guiding && index > 0) {
      if (std::string e = guiding->BetweenImages(); !e.empty()) {
        Error(e);
        return Fail(kExitFailed);
      }
    }
    if (!TakeImage(index, guiding ? &*guiding : nullptr)) return Fail(kExitFailed);
  }
  if (guiding) {
    if (std::string e = guiding->End(); !e.empty()) {
      Error(e);
      return Fail(kExitFailed);
    }
  }
  // Each readout replaces the image before it, so a series returns its last one.
  return std::move(outcome_);
}

bool Session::TakeImage(int index, SelfGuiding* guiding) {
  if (guiding != nullptr) guiding->ImageStarts();
  // The short circuit matters: there is no waiting for an exposure that failed to start, and
  // either failure leads to the abort.
  if (!Expose() || !WaitForExposure()) {
    // Leaves the CCD idle for whoever comes next; the failure is reported.
    (void)camera_->AbortExposure(ccd());
    return false;
  }
  if (!ReadOut()) return false;

  // Refers into outcome_, which the next readout overwrites, so it holds for this image alone.
  const Image& i = outcome_.image;
  std::vector<fits::Keyword> more;
  if (guiding != nullptr) more = fits::GuidingKeywords(guiding->Facts());
  const std::string output = NumberedPath(o_.output, index, o_.count);
  // The FITS file goes first, so a preview that fails leaves the image itself saved.
  if (FitsResult r = WriteFits(output, i, o_.object, more); !r.ok()) {
    Error(r.error);
    return false;
  }
  std::optional<std::string> preview;
  if (o_.preview) preview = NumberedPath(*o_.preview, index, o_.count);
  if (preview) {
    if (std::string e = WritePreview(*preview, outcome_.image); !e.empty()) {
      Error(e);
      return false;
    }
  }
  // Printed once both files are written, so a file named on `out` is in place.
  std::fprintf(out_, "%s: %d x %d, %.2f s, %s, %s CCD, binned %d x %d\n", output.c_str(), i.width,
               i.height, i.metadata.duration.count(), i.metadata.cameraName.c_str(),
               std::string(CcdName(i.metadata.ccd)).c_str(), i.xBinning, i.yBinning);
  if (preview) std::fprintf(out_, "%s: preview\n", preview->c_str());
  return true;
}

}  // namespace

std::string NumberedPath(const std::string& path, int index, int count) {
  if (count <= 1) return path;
  char number[16];
  // Numbers start at 1 and are padded to three digits, growing beyond that: index 0 gives "-001",
  // index 999 gives "-1000".
  std::snprintf(number, sizeof number, "-%03d", index + 1);
  // Before the extension, a compression suffix included.
  std::size_t at = path.size();
  // "m42.fits.gz" becomes "m42-001.fits.gz". The match is case-sensitive, and a name with none of
  // these endings gets its number at the very end: "m42.dat-001".
  for (const char* extension :
       {".fits.gz", ".fit.gz", ".fts.gz", ".fits", ".fit", ".fts", ".png"}) {
    const std::string_view e(extension);
    // Strictly longer, so a path that is nothing but ".fits" is not split and becomes ".fits-001".
    if (path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) {
      at = path.size() - e.size();
      break;
    }
  }
  return path.substr(0, at) + number + path.substr(at);
}

int CheckFiles(const Options& options, std::FILE* err) {
  struct Role {
    const char* option;
    const std::string* path;
    bool output;
  };
  // Null marks an option that was not given, and both loops below skip it. The pointers lead into
  // `options`, so nothing is copied.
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
    // A path that can never serve gives status 2, a file system that stands in the way gives 1.
    return problem.usage ? kExitUsage : kExitFailed;
  }
  // One file in two roles would lose one of the outputs, overwrite an input
  // that is only ever read, or take a scene for its own dark.
  for (std::size_t i = 0; i < std::size(roles); ++i) {
    // Starting after i compares each pair once and no role with itself: four roles make six pairs.
    for (std::size_t j = i + 1; j < std::size(roles); ++j) {
      const Role& a = roles[i];
      const Role& b = roles[j];
      if (a.path == nullptr || b.path == nullptr) continue;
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
  // Before OpenCamera, so that a bad path ends the program without a connection being opened.
  if (int code = CheckFiles(parsed.options, err); code != kExitOk) return code;
  std::string error;
  std::string report;
  std::unique_ptr<CameraConnection> camera = OpenCamera(parsed.options, error, report);
  if (!camera) {
    std::fprintf(err, "corva-capture: %s\n", error.c_str());
    return kExitFailed;
  }
  if (!report.empty()) std::fprintf(err, "corva-capture: %s\n", report.c_str());
  // Takes the exit status and drops the image, which the session has already written to its file.
  const int exitCode = Capture(parsed.options, *camera, out, err).exitCode;
  // Asked for after failed captures too; the notes do not change the exit status.
  if (const std::string notes = camera->PortDiagnostics(); !notes.empty()) {
    std::fprintf(err, "corva-capture: %s\n", notes.c_str());
  }
  return exitCode;
}

}  // namespace corva::capture
