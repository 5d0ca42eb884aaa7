// The command line of corva-capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corva/camera.h"
#include "corva/port_access.h"
#include "corva/sim/bench_options.h"

namespace corva::capture {

// Light, dark, bias or flat: the camera layer's frame types.
using FrameType = corva::FrameType;

// A window of the image in binned pixels of the chosen readout mode, as the
// camera layer reads it: a width or height of 0 reaches to the image's edge.
using Subframe = corva::Window;

struct CoolingRequest {
  std::uint16_t mode = 1;  // 0, 1 or 2, as the camera's set-cooling command takes it
  std::uint16_t setpoint = 0;
};

struct Options {
  // Exposure, in hundredths of a second: the camera's own unit.
  std::uint32_t exposureHundredths = 100;
  std::string output = "image.fits";
  std::optional<std::string> preview;

  // Where the camera is: on a parallel port named by its device or base
  // address, else on the simulated bench (of this kind, clock and scene).
  std::optional<std::string> port;
  PortAccess portAccess = PortAccess::kAuto;  // how the port's registers are reached
  int kind = sim::kDefaultKind;
  bool wallClock = false;
  std::optional<std::string> scene;

  int ccd = 0;  // 0 imaging (or the only CCD), 1 tracking
  int mode = 0;
  int rowsPerLine = 1;  // readout modes 3 to 5 only
  std::optional<Subframe> subframe;
  std::optional<std::string> dark;
  std::optional<CoolingRequest> cooling;

  FrameType frame = FrameType::kLight;
  // The start's shutter code; by default the frame type picks it.
  std::optional<std::uint16_t> shutterCode;
  std::optional<std::string> object;

  // Self-guiding with the tracking CCD (dual-CCD cameras), and a sequence
  // of images, dithered between them.
  bool guide = false;
  std::uint32_t guideExposureHundredths = 100;
  std::optional<std::string> guideLog;
  std::optional<std::string> calibration;  // read if it is there, else written
  std::optional<std::string> guidePlot;
  std::optional<double> dither;  // pixels of the tracking CCD
  int count = 1;
  // The simulated camera's mount: the default mount with --guide or any
  // --sim- mount option, else none (the sky stands still).
  std::optional<sim::MountOptions> mount;

  bool progress = true;  // progress bars, when standard error is a terminal
  bool help = false;
};

struct ParseResult {
  Options options;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Parses the arguments after the program name.
ParseResult ParseOptions(const std::vector<std::string_view>& arguments);
ParseResult ParseOptions(int argc, const char* const* argv);

// The --help text.
std::string HelpText(std::string_view program);

// "Light Frame", "Dark Frame", ...: the IMAGETYP values astronomy software reads.
using corva::FrameTypeName;

// The camera kind for a name ("corva-b", "KindCorvaB") or number ("5").
std::optional<int> ParseKind(std::string_view text);
std::string_view KindName(int kind);

}  // namespace corva::capture
