#include "options.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "command_line.h"
#include "corva/camera.h"
#include "kinds.h"

namespace corva::capture {
namespace {

// The camera's 12-bit setpoint, and the fixed power it takes as a byte.
constexpr long kLargestSetpoint = 0x0FFF;
constexpr long kLargestPower = 0xFF;

using tools::EqualNoCase;

// A kind the driver does not support is its own to refuse, at the link.
bool HasCcd(int kind, int ccd) {
  if (FindKind(static_cast<CameraKind>(kind)) == nullptr) return true;
  return ccd == 0 || HasTrackingCcd(static_cast<CameraKind>(kind));
}

std::optional<long> ParseInteger(std::string_view text) {
  long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<long> ParseIntegerIn(std::string_view text, long low, long high) {
  std::optional<long> value = ParseInteger(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// Seconds as a decimal number ("1", "0.5", "120.25"), to the nearest
// hundredth.
std::optional<std::uint32_t> ParseSeconds(std::string_view text) {
  std::string copy(text);
  char* end = nullptr;
  double seconds = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > LongestExposure(Ccd::kImaging).count()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::lround(seconds * 100.0));
}

std::optional<Subframe> ParseSubframe(std::string_view text) {
  std::array<int, 4> values{};
  for (std::size_t field = 0; field < values.size(); ++field) {
    std::size_t comma = text.find(',');
    const bool last = field + 1 == values.size();
    if ((comma == std::string_view::npos) != last) return std::nullopt;
    std::optional<long> value = ParseIntegerIn(text.substr(0, comma), 0, 32767);
    if (!value) return std::nullopt;
    values[field] = static_cast<int>(*value);
    if (!last) text.remove_prefix(comma + 1);
  }
  return Subframe{values[0], values[1], values[2], values[3]};
}

std::optional<FrameType> ParseFrame(std::string_view text) {
  if (EqualNoCase(text, "light")) return FrameType::kLight;
  if (EqualNoCase(text, "dark")) return FrameType::kDark;
  if (EqualNoCase(text, "bias")) return FrameType::kBias;
  if (EqualNoCase(text, "flat")) return FrameType::kFlat;
  return std::nullopt;
}

std::optional<int> ParseCcd(std::string_view text) {
  if (text == "0" || EqualNoCase(text, "imaging")) return 0;
  if (text == "1" || EqualNoCase(text, "tracking")) return 1;
  return std::nullopt;
}

}  // namespace

std::optional<int> ParseKind(std::string_view text) {
  if (std::optional<int> kind = tools::KnownKind(text)) return kind;
  // Any other number reaches the simulated head as it stands: the bench can
  // then show how the driver treats a camera of a kind it does not know.
  std::optional<long> number = ParseIntegerIn(text, 0, 255);
  if (number) return static_cast<int>(*number);
  return std::nullopt;
}

std::string_view KindName(int kind) {
  const KindNames* names = FindKind(static_cast<CameraKind>(kind));
  return names ? names->word : "unknown kind";
}

ParseResult ParseOptions(const std::vector<std::string_view>& arguments) {
  ParseResult result;
  Options& o = result.options;
  bool binGiven = false;
  bool modeGiven = false;
  bool rowsGiven = false;
  std::string simulatedOnly;  // the last option given that only the bench takes
  std::optional<std::uint16_t> coolingMode;
  std::optional<std::uint16_t> setpoint;

  auto fail = [&result](std::string message) {
    result.error = std::move(message);
    return result;
  };
  auto bad = [](std::string_view name, const std::string& value, std::string_view what) {
    return tools::OptionMistake(std::string(name) + ": '" + value + "' is not " +
                                std::string(what));
  };

  CLI::App app;
  app.set_help_flag();
  tools::CommandLineWords words;
  words.stray = [](const std::string& argument) {
    return (argument.starts_with("-") ? "unknown option '" : "unexpected argument '") + argument +
           "' (see --help)";
  };
  // An option with a value; the last one given counts.
  auto option = [&](const std::string& names, const std::string& needs,
                    std::function<void(const std::string&)> take) {
    CLI::Option* added = app.add_option_function<std::string>(names, std::move(take));
    added->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    words.needs[added->get_name()] = needs;
  };
  auto flag = [&](const std::string& names, std::function<void()> take) {
    app.add_flag_callback(names, std::move(take))->disable_flag_override();
  };
  auto file = [&](const std::string& names, const std::string& needs,
                  std::function<void(const std::string&)> take) {
    option(names, needs, [names, needs, take](const std::string& value) {
      if (value.empty()) {
        throw tools::OptionMistake(names.substr(names.rfind(',') + 1) + " needs " + needs);
      }
      take(value);
    });
  };

  flag("-h,--help", [&] { o.help = true; });
  option("-e,--exposure", "a time in seconds", [&](const std::string& v) {
    std::optional<std::uint32_t> t = ParseSeconds(v);
    if (!t) throw bad("--exposure", v, "a time in seconds from 0 to 167772.15");
    o.exposureHundredths = *t;
  });
  file("-o,--output", "a file name", [&](const std::string& v) { o.output = v; });
  file("--preview", "a file name", [&](const std::string& v) { o.preview = v; });
  option("--kind", "a camera kind", [&](const std::string& v) {
    std::optional<int> kind = ParseKind(v);
    if (!kind)
      throw bad("--kind", v, "a camera kind (corva-a, corva-b, lumio, corva-p or a number)");
    o.kind = *kind;
    simulatedOnly = "--kind";
  });
  flag("--wall-clock", [&] {
    o.wallClock = true;
    simulatedOnly = "--wall-clock";
  });
  file("--scene", "a FITS file", [&](const std::string& v) {
    o.scene = v;
    simulatedOnly = "--scene";
  });
  file("--port", "a parallel port", [&](const std::string& v) { o.port = v; });
  bool accessGiven = false;
  option("--port-access", "direct, ppdev or auto", [&](const std::string& v) {
    std::optional<PortAccess> access = ParsePortAccess(v);
    if (!access) throw bad("--port-access", v, "direct, ppdev or auto");
    o.portAccess = *access;
    accessGiven = true;
  });
  option("--ccd", "imaging or tracking", [&](const std::string& v) {
    std::optional<int> ccd = ParseCcd(v);
    if (!ccd) throw bad("--ccd", v, "imaging, tracking, 0 or 1");
    o.ccd = *ccd;
  });
  option("--bin", "a binning factor", [&](const std::string& v) {
    std::optional<long> bin = ParseIntegerIn(v, 1, 3);
    if (!bin) throw bad("--bin", v, "a binning factor of 1, 2 or 3");
    o.mode = static_cast<int>(*bin) - 1;
    binGiven = true;
  });
  option("--mode", "a readout mode", [&](const std::string& v) {
    std::optional<long> mode = ParseIntegerIn(v, 0, 8);
    if (!mode) throw bad("--mode", v, "a readout mode from 0 to 8");
    o.mode = static_cast<int>(*mode);
    modeGiven = true;
  });
  option("--rows", "a row count", [&](const std::string& v) {
    std::optional<long> rows = ParseIntegerIn(v, 1, 255);
    if (!rows) throw bad("--rows", v, "a row count from 1 to 255");
    o.rowsPerLine = static_cast<int>(*rows);
    rowsGiven = true;
  });
  option("--subframe", "X,Y,WIDTH,HEIGHT", [&](const std::string& v) {
    std::optional<Subframe> sub = ParseSubframe(v);
    if (!sub) throw bad("--subframe", v, "X,Y,WIDTH,HEIGHT (four numbers from 0 to 32767)");
    o.subframe = *sub;
  });
  file("--dark", "a FITS file", [&](const std::string& v) { o.dark = v; });
  option("--cool", "a setpoint", [&](const std::string& v) {
    std::optional<long> sp = ParseIntegerIn(v, 0, kLargestSetpoint);
    if (!sp) throw bad("--cool", v, "a setpoint from 0 to 4095");
    setpoint = static_cast<std::uint16_t>(*sp);
  });
  option("--cooling-mode", "a cooling mode", [&](const std::string& v) {
    std::optional<long> m = ParseIntegerIn(v, 0, 2);
    if (!m) throw bad("--cooling-mode", v, "a cooling mode of 0, 1 or 2");
    coolingMode = static_cast<std::uint16_t>(*m);
  });
  option("--frame", "a frame type", [&](const std::string& v) {
    std::optional<FrameType> f = ParseFrame(v);
    if (!f) throw bad("--frame", v, "light, dark, bias or flat");
    o.frame = *f;
  });
  option("--shutter-code", "a shutter code", [&](const std::string& v) {
    std::optional<long> c = ParseIntegerIn(v, 0, 3);
    if (!c) throw bad("--shutter-code", v, "a shutter code from 0 to 3");
    o.shutterCode = static_cast<std::uint16_t>(*c);
  });
  option("--object", "a name", [&](const std::string& v) { o.object = v; });
  flag("--no-progress", [&] { o.progress = false; });

  const std::vector<std::string> args(arguments.begin(), arguments.end());
  if (std::string mistake = tools::ParseCommandLine(app, args, words); !mistake.empty()) {
    return fail(mistake);
  }

  if (binGiven && modeGiven) return fail("--bin and --mode both choose the readout mode: give one");
  if (rowsGiven && (o.mode < 3 || o.mode > 5)) {
    return fail("--rows applies to readout modes 3 to 5 only");
  }
  if (accessGiven && !o.port) return fail("--port-access applies to a camera on --port only");
  if (o.port && !simulatedOnly.empty()) {
    return fail(simulatedOnly +
                " is for the simulated camera: a camera on --port has its own kind and runs in "
                "real time");
  }
  if (!o.port && !HasCcd(o.kind, o.ccd)) {
    return fail("--ccd: a single-CCD camera has no tracking CCD (--kind " +
                std::string(KindName(o.kind)) + ")");
  }
  if (o.ccd == 1 && o.exposureHundredths / 100.0 > LongestExposure(Ccd::kTracking).count()) {
    return fail("--exposure: the tracking CCD takes at most 655.35 seconds");
  }
  // Fixed power takes the drive itself, a byte, where regulation takes the
  // 12-bit setpoint: nothing the camera would cut short gets through.
  if (coolingMode == 2 && setpoint && *setpoint > kLargestPower) {
    return fail("--cool: with --cooling-mode 2 it is the cooler's power, from 0 to 255, not " +
                std::to_string(*setpoint));
  }
  if (setpoint || coolingMode) {
    o.cooling = CoolingRequest{coolingMode.value_or(1), setpoint.value_or(0)};
  }
  return result;
}

ParseResult ParseOptions(int argc, const char* const* argv) {
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return ParseOptions(arguments);
}

std::string HelpText(std::string_view program) {
  std::string text = "usage: " + std::string(program) + " [options]\n";
  text += R"(
Takes one image with a CorvaA32 camera and writes it to a FITS file: links to
the camera, optionally sets its cooling, exposes a CCD, waits for the
exposure, reads the image out line by line and writes 16-bit unsigned data
with the usual keywords (EXPTIME, DATE-OBS, XBINNING, YBINNING, XPIXSZ,
YPIXSZ, INSTRUME, IMAGETYP, GAIN, PEDESTAL, XORGSUBF, YORGSUBF). PEDESTAL
takes the level of an empty pixel off: the driver's 100 on offset-corrected
CCDs, the converter's bias measured at the start on the others. The camera
is the one on the parallel port that --port names; without --port it is the
simulated bench, which runs on virtual time unless --wall-clock is given.
Progress bars appear on standard error when it is a terminal.

Exposure and output:
  -e, --exposure SECONDS   exposure time, to 0.01 s (default 1; at most
                           167772.15, or 655.35 on the tracking CCD)
  -o, --output FILE        FITS file to write, replaced if it exists, once
                           the new one is complete (default image.fits)
      --preview FILE.png   also write an 8-bit preview, stretched so that
                           faint stars show (asinh stretch from the
                           image's median to its brightest pixel)
      --frame TYPE         light, dark, bias or flat: the IMAGETYP keyword
                           (default light)
      --object NAME        the OBJECT keyword
      --shutter-code N     the 2-bit shutter code handed to a dual-CCD
                           camera with the start (default 0 for light and
                           flat frames, 2, the shutter kept closed, for dark
                           and bias frames; 1 also takes 0.11 s off the
                           time the camera exposes)

Camera:
      --port PORT          the camera on this parallel port, through Linux's
                           ppdev driver: its device, such as /dev/parport0,
                           or its base address, such as 0x378. The device
                           must be readable and writable (the lp group) and
                           no other driver may hold the port
      --port-access HOW    direct: the processor's in and out instructions,
                           at the wire's speed (needs root or CAP_SYS_RAWIO);
                           ppdev: one system call per access, which makes a
                           full frame some 20 % slower or more; auto (the
                           default): direct where permitted, else ppdev
      --kind KIND          the simulated camera head: corva-a, corva-b,
                           lumio or corva-p, or the kind numbers 4, 5, 6, 8
                           (default corva-b); any other number from 0 to
                           255 makes a head of a kind the driver does not
                           support
      --wall-clock         tie the simulated camera's clock to the wall
                           clock, so an exposure takes its real time
      --scene FILE.fits    use this image as the light falling on the
                           simulated CCD instead of the synthetic sky
      --cool SETPOINT      regulate the CCD temperature to SETPOINT, in the
                           camera's 12-bit temperature units (a higher
                           reading is colder)
      --cooling-mode N     0 off, 1 regulate (default with --cool), 2 fixed
                           cooler power (SETPOINT is then the power, 0-255)

Readout:
      --ccd CCD            imaging (default) or tracking; a single-CCD
                           camera has the imaging CCD only
      --bin N              binning 1, 2 or 3, on the chip in both
                           directions (readout modes 0, 1, 2)
      --mode N             readout mode 0 to 8 as the camera lists them
                           (imaging CCD: 0-2 binned 1-3; 3-5 binned 1-3 across
                           with --rows rows summed on the chip per line;
                           6-8 binned 1-3 across with 1-3 lines added by the
                           driver)
      --rows N             rows per line for modes 3 to 5 (default 1)
      --subframe X,Y,W,H   read only this window, in binned pixels; a width
                           or height of 0 reaches to the image's edge. The
                           lines above it are discarded unread
      --dark FILE.fits     subtract this dark frame line by line as the image
                           is read out; it must cover the window (a full
                           frame or the same subframe, same binning)

Other:
      --no-progress        no progress bars
  -h, --help               this text

Exit status: 0 when the image was written, 1 when the camera or a file
failed (the driver's result code is named, with what to do about it), 2 for
a mistake on the command line.
)";
  return text;
}

}  // namespace corva::capture
