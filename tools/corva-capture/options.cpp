/*
 * Turns the command line into checked capture options, and the same declarations into the help
 * text. Declare registers the options with callbacks that check a value through the Parse
 * functions and store it in a Parsing. ParseOptions runs the parse and only then makes the checks
 * that involve several options, so the order of words on the command line does not matter to them.
 * HelpText calls Declare without parsing. The Parsing has to outlive the parse, since the
 * callbacks write into it by reference.
 */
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
  // CCD 0 exists on every known kind; any other index is taken as the tracking CCD.
  return ccd == 0 || HasTrackingCcd(static_cast<CameraKind>(kind));
}

// The whole text has to be a number: "12x" is refused because ptr stops before the end, and a
// value too large for long because from_chars reports an error. A leading minus is read, a leading
// plus is not.
std::optional<long> ParseInteger(std::string_view text) {
  long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Both bounds are inclusive. Text that is no number and a number out of range give the same empty
// result, so the caller's message has to cover both.
std::optional<long> ParseIntegerIn(std::string_view text, long low, long high) {
  std::optional<long> value = ParseInteger(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// Seconds as a decimal number ("1", "0.5", "120.25"), to the nearest
// hundredth.
std::optional<std::uint32_t> ParseSeconds(std::string_view text) {
  // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
  std::string copy(text);
  char* end = nullptr;
  double seconds = std::strtod(copy.c_str(), &end);
  // end has to reach the end of the copy, or trailing text such as "5s" would pass. isfinite is
  // there because strtod also reads "inf" and "nan", and a NaN would slip through both range
  // comparisons.
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > LongestExposure(Ccd::kImaging).count()) {
    return std::nullopt;
  }
  // Rounding matters because decimal fractions are inexact in binary: 0.29 * 100 comes out just
  // under 29, and a plain cast would make it 28. A time below 0.005 becomes 0.
  return static_cast<std::uint32_t>(std::lround(seconds * 100.0));
}

// A decimal number from `low` to `high`.
std::optional<double> ParseDecimal(std::string_view text, double low, double high) {
  // Parsed like ParseSeconds, with a terminated copy, full use of the text and no infinities or
  // NaN, but the value is returned unrounded and the limits are the caller's.
  std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value) || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

// "A,B", two decimal numbers from `low` to `high`.
bool ParsePair(std::string_view text, double low, double high, double& a, double& b) {
  // Splits at the first comma. A second comma lands in the second number, where strtod stops at
  // it, so "1,2,3" is refused. a and b are written only once both halves are good, which leaves
  // the caller's defaults alone on failure.
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  std::optional<double> first = ParseDecimal(text.substr(0, comma), low, high);
  std::optional<double> second = ParseDecimal(text.substr(comma + 1), low, high);
  if (!first || !second) return false;
  a = *first;
  b = *second;
  return true;
}

// Takes exactly four whole numbers, cutting the front field off text on each round.
// "10,20,300,200" leaves "20,300,200" after the first round and ends as {10, 20, 300, 200}.
std::optional<Subframe> ParseSubframe(std::string_view text) {
  std::array<int, 4> values{};
  for (std::size_t field = 0; field < values.size(); ++field) {
    std::size_t comma = text.find(',');
    const bool last = field + 1 == values.size();
    // A comma has to follow every field but the last. "1,2,3" fails at the third field, which
    // lacks one, and "1,2,3,4,5" at the fourth, which still has one.
    if ((comma == std::string_view::npos) != last) return std::nullopt;
    // On the last field comma is npos, and substr then takes all that is left.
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
  // Known names and numbers are tried first, so the range check below only sees text that
  // KnownKind did not recognise.
  if (std::optional<int> kind = tools::KnownKind(text)) return kind;
  // Any other number reaches the simulated head as it stands: the bench can
  // then show how the driver treats a camera of a kind it does not know.
  std::optional<long> number = ParseIntegerIn(text, 0, 255);
  if (number) return static_cast<int>(*number);
  return std::nullopt;
}

std::string_view KindName(int kind) {
  // ParseKind lets through numbers that FindKind may not know, so the error messages that quote a
  // kind need a word for those too.
  const KindNames* names = FindKind(static_cast<CameraKind>(kind));
  return names ? names->word : "unknown kind";
}

namespace {

// What the options' callbacks gather, for the checks across options after
// the parse.
struct Parsing {
  ParseResult result;
  // --bin and --mode both write Options::mode, so the value alone cannot show that both were
  // given. These flags record it for the check in ParseOptions.
  bool binGiven = false;
  bool modeGiven = false;
  bool rowsGiven = false;
  bool accessGiven = false;
  // Each such option overwrites the name, so the message names a single option even when several
  // were given.
  std::string guidingOnly;    // the last option given that only --guide takes
  std::string simulatedOnly;  // the last option given that only the bench takes
  // Kept apart from Options until the parse is over: --cool and --cooling-mode can be given alone
  // or together, and how the setpoint is read depends on the mode.
  std::optional<std::uint16_t> coolingMode;
  std::optional<std::uint16_t> setpoint;
};

constexpr const char* kAbout =
    R"(Takes one image with a CorvaA32 camera and writes it to a FITS file: links to
the camera, optionally sets its cooling, exposes a CCD, waits for the
exposure, reads the image out line by line and writes 16-bit unsigned data
with the usual keywords (EXPTIME, DATE-OBS, XBINNING, YBINNING, XPIXSZ,
YPIXSZ, INSTRUME, IMAGETYP, GAIN, PEDESTAL, XORGSUBF, YORGSUBF). PEDESTAL
takes the level of an empty pixel off: the driver's 100 on offset-corrected
CCDs, the converter's bias measured at the start on the others. The camera
is the one on the parallel port that --port names; without --port it is the
simulated bench, which runs on virtual time unless --wall-clock is given.
Progress bars appear on standard error when it is a terminal.
)";

constexpr const char* kExitStatus =
    R"(Exit status: 0 when the image was written, 1 when the camera or a file
failed (the driver's result code is named, with what to do about it), 2 for
a mistake on the command line.)";

// Every option of the program, with its value's check and its help: the
// parse and the help text come from this one list.
void Declare(CLI::App& app, tools::CommandLineWords& words, Parsing& p) {
  Options& o = p.result.options;
  // Only builds the mistake; the callbacks throw it. A binning of 4 reads "--bin: '4' is not a
  // binning factor of 1, 2 or 3".
  auto bad = [](std::string_view name, const std::string& value, std::string_view what) {
    return tools::OptionMistake(std::string(name) + ": '" + value + "' is not " +
                                std::string(what));
  };
  app.description(kAbout);
  app.footer(kExitStatus);
  tools::UseHelpLayout(app);
  words.stray = [](const std::string& argument) {
    return (argument.starts_with("-") ? "unknown option '" : "unexpected argument '") + argument +
           "' (see --help)";
  };
  // The helpers below capture group by reference and read it when they are called, so an
  // assignment to it sets the help section of the options declared after it.
  std::string group;
  // An option with a value; the last one given counts.
  auto option = [&](const std::string& names, const std::string& value, const std::string& needs,
                    const std::string& help, std::function<void(const std::string&)> take) {
    CLI::Option* added = app.add_option_function<std::string>(names, std::move(take), help);
    added->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->type_name(value)->group(group);
    words.needs[added->get_name()] = needs;
  };
  auto flag = [&](const std::string& names, const std::string& help, std::function<void()> take) {
    // Without disable_flag_override, CLI11 would accept a value on a flag, as in --guide=false,
    // which a callback without arguments could not tell apart.
    app.add_flag_callback(names, std::move(take), help)->disable_flag_override()->group(group);
  };
  auto file = [&](const std::string& names, const std::string& value, const std::string& needs,
                  const std::string& help, std::function<void(const std::string&)> take) {
    // names, needs and take are captured by copy because the callback runs during the parse, when
    // the temporaries they came from are gone.
    option(names, value, needs, help, [names, needs, take](const std::string& v) {
      if (v.empty()) {
        // The message uses the last name in the list. "-o,--output" is cut after its comma to
        // "--output"; for "--port" rfind gives npos, npos + 1 wraps to 0 and the whole name stays.
        throw tools::OptionMistake(names.substr(names.rfind(',') + 1) + " needs " + needs);
      }
      take(v);
    });
  };

  group = "Exposure and output";
  option("-e,--exposure", "SECONDS", "a time in seconds",
         "exposure time, to 0.01 s (default 1; at most\n167772.15, or 655.35 on the tracking CCD)",
         [&](const std::string& v) {
           // ParseSeconds applies the imaging CCD's limit. The tracking CCD's shorter one is
           // checked in ParseOptions, because --ccd may come later on the command line.
           std::optional<std::uint32_t> t = ParseSeconds(v);
           if (!t) throw bad("--exposure", v, "a time in seconds from 0 to 167772.15");
           o.exposureHundredths = *t;
         });
  file("-o,--output", "FILE", "a file name",
       "FITS file to write, replaced if it exists, once\nthe new one is complete (default "
       "image.fits)",
       [&](const std::string& v) { o.output = v; });
  file("--preview", "FILE.png", "a file name",
       "also write an 8-bit preview, stretched so that\nfaint stars show (asinh stretch from the\n"
       "image's median to its brightest pixel)",
       [&](const std::string& v) { o.preview = v; });
  option("--frame", "TYPE", "a frame type",
         "light, dark, bias or flat: the IMAGETYP keyword\n(default light)",
         [&](const std::string& v) {
           std::optional<FrameType> f = ParseFrame(v);
           if (!f) throw bad("--frame", v, "light, dark, bias or flat");
           o.frame = *f;
         });
  option("--object", "NAME", "a name", "the OBJECT keyword",
         [&](const std::string& v) { o.object = v; });
  option("--shutter-code", "N", "a shutter code",
         "the 2-bit shutter code handed to a dual-CCD\ncamera with the start (default 0 for light "
         "and\nflat frames, 2, the shutter kept closed, for dark\nand bias frames; 1 also takes "
         "0.11 s off the\ntime the camera exposes)",
         [&](const std::string& v) {
           std::optional<long> c = ParseIntegerIn(v, 0, 3);
           if (!c) throw bad("--shutter-code", v, "a shutter code from 0 to 3");
           o.shutterCode = static_cast<std::uint16_t>(*c);
         });

  group = "Camera";
  file("--port", "PORT", "a parallel port",
       "the camera on this parallel port, through Linux's\nppdev driver: its device, such as "
       "/dev/parport0,\nor its base address, such as 0x378. The device\nmust be readable and "
       "writable (the lp group) and\nno other driver may hold the port",
       [&](const std::string& v) { o.port = v; });
  option("--port-access", "HOW", "direct, ppdev or auto",
         "direct: the processor's in and out instructions,\nat the wire's speed (needs root or "
         "CAP_SYS_RAWIO);\nppdev: one system call per access, which makes a\nfull frame some 20 % "
         "slower or more; auto (the\ndefault): direct where permitted, else ppdev",
         [&](const std::string& v) {
           std::optional<PortAccess> access = ParsePortAccess(v);
           if (!access) throw bad("--port-access", v, "direct, ppdev or auto");
           o.portAccess = *access;
           // Recorded separately because "auto" is a valid value too: the check against a missing
           // --port asks whether the option was given, not what it says.
           p.accessGiven = true;
         });
  option("--kind", "KIND", "a camera kind",
         "the simulated camera head: corva-a, corva-b,\nlumio or corva-p, or the kind numbers 4, "
         "5, 6, 8\n(default corva-b); any other number from 0 to\n255 makes a head of a kind the "
         "driver does not\nsupport",
         [&](const std::string& v) {
           std::optional<int> kind = ParseKind(v);
           if (!kind)
             throw bad("--kind", v, "a camera kind (corva-a, corva-b, lumio, corva-p or a number)");
           o.kind = *kind;
           p.simulatedOnly = "--kind";
         });
  flag("--wall-clock",
       "tie the simulated camera's clock to the wall\nclock, so an exposure takes its real time",
       [&] {
         o.wallClock = true;
         p.simulatedOnly = "--wall-clock";
       });
  file("--scene", "FILE.fits", "a FITS file",
       "use this image as the light falling on the\nsimulated CCD instead of the synthetic sky",
       [&](const std::string& v) {
         o.scene = v;
         p.simulatedOnly = "--scene";
       });
  option("--cool", "SETPOINT", "a setpoint",
         "regulate the CCD temperature to SETPOINT, in the\ncamera's 12-bit temperature units (a "
         "higher\nreading is colder)",
         [&](const std::string& v) {
           // The full 12-bit range is accepted here even if the value turns out to be a cooler
           // power; ParseOptions narrows it once the mode is known.
           std::optional<long> sp = ParseIntegerIn(v, 0, kLargestSetpoint);
           if (!sp) throw bad("--cool", v, "a setpoint from 0 to 4095");
           p.setpoint = static_cast<std::uint16_t>(*sp);
         });
  option("--cooling-mode", "N", "a cooling mode",
         "0 off, 1 regulate (default with --cool), 2 fixed\ncooler power (SETPOINT is then the "
         "power, 0-255)",
         [&](const std::string& v) {
           std::optional<long> m = ParseIntegerIn(v, 0, 2);
           if (!m) throw bad("--cooling-mode", v, "a cooling mode of 0, 1 or 2");
           p.coolingMode = static_cast<std::uint16_t>(*m);
         });

  group = "Readout";
  option("--ccd", "CCD", "imaging or tracking",
         "imaging (default) or tracking; a single-CCD\ncamera has the imaging CCD only",
         [&](const std::string& v) {
           std::optional<int> ccd = ParseCcd(v);
           if (!ccd) throw bad("--ccd", v, "imaging, tracking, 0 or 1");
           o.ccd = *ccd;
         });
  option("--bin", "N", "a binning factor",
         "binning 1, 2 or 3, on the chip in both\ndirections (readout modes 0, 1, 2)",
         [&](const std::string& v) {
           std::optional<long> bin = ParseIntegerIn(v, 1, 3);
           if (!bin) throw bad("--bin", v, "a binning factor of 1, 2 or 3");
           // Modes 0 to 2 are binning 1 to 3, so --bin 2 stores mode 1.
           o.mode = static_cast<int>(*bin) - 1;
           p.binGiven = true;
         });
  option("--mode", "N", "a readout mode",
         "readout mode 0 to 8 as the camera lists them\n(imaging CCD: 0-2 binned 1-3; 3-5 binned "
         "1-3 across\nwith --rows rows summed on the chip per line;\n6-8 binned 1-3 across with "
         "1-3 lines added by the\ndriver)",
         [&](const std::string& v) {
           std::optional<long> mode = ParseIntegerIn(v, 0, 8);
           if (!mode) throw bad("--mode", v, "a readout mode from 0 to 8");
           o.mode = static_cast<int>(*mode);
           p.modeGiven = true;
         });
  option("--rows", "N", "a row count", "rows per line for modes 3 to 5 (default 1)",
         [&](const std::string& v) {
           // Whether the mode makes use of a row count is left to ParseOptions, since --mode may
           // not have been handled yet.
           std::optional<long> rows = ParseIntegerIn(v, 1, 255);
           if (!rows) throw bad("--rows", v, "a row count from 1 to 255");
           o.rowsPerLine = static_cast<int>(*rows);
           p.rowsGiven = true;
         });
  option("--subframe", "X,Y,W,H", "X,Y,WIDTH,HEIGHT",
         "read only this window, in binned pixels; a width\nor height of 0 reaches to the image's "
         "edge. The\nlines above it are discarded unread",
         [&](const std::string& v) {
           std::optional<Subframe> sub = ParseSubframe(v);
           if (!sub) throw bad("--subframe", v, "X,Y,WIDTH,HEIGHT (four numbers from 0 to 32767)");
           o.subframe = *sub;
         });
  file("--dark", "FILE.fits", "a FITS file",
       "subtract this dark frame line by line as the image\nis read out; it must cover the window "
       "(a full\nframe or the same subframe, same binning)",
       [&](const std::string& v) { o.dark = v; });

  group = "Guiding and sequences";
  flag("--guide",
       "guide with the tracking CCD while the imaging CCD\nexposes (dual-CCD cameras): calibrate, "
       "or "
       "read\n--calibration, guide, settle, expose, stop after\nthe readout; prints the "
       "calibration and the\nguide rms",
       [&] { o.guide = true; });
  option("--guide-exposure", "SECONDS", "a time in seconds",
         "each guide frame's exposure (default 1)", [&](const std::string& v) {
           std::optional<std::uint32_t> t = ParseSeconds(v);
           // The value is in hundredths by now, so 65535 is 655.35 s. Zero is tested after the
           // rounding, which also refuses a time such as 0.004.
           if (!t || *t == 0 || *t > 65535) {
             throw bad("--guide-exposure", v, "a time in seconds from 0.01 to 655.35");
           }
           o.guideExposureHundredths = *t;
           p.guidingOnly = "--guide-exposure";
         });
  file("--guide-log", "FILE.csv", "a file name",
       "write one line per guide step (see the README\nfor the columns)",
       [&](const std::string& v) {
         o.guideLog = v;
         p.guidingOnly = "--guide-log";
       });
  file("--calibration", "FILE", "a file name",
       "the guiding calibration: read from FILE if it\nholds one, else made and written there",
       [&](const std::string& v) {
         o.calibration = v;
         p.guidingOnly = "--calibration";
       });
  file("--guide-plot", "FILE.png", "a file name",
       "draw the guide errors over time, RA in blue and\nDec in red, one grid line per pixel",
       [&](const std::string& v) {
         o.guidePlot = v;
         p.guidingOnly = "--guide-plot";
       });
  option("--dither", "PIXELS", "a distance in pixels",
         "between the images of a sequence, move the guide\nstar by up to PIXELS on each axis "
         "and settle",
         [&](const std::string& v) {
           // 0 is accepted and means no dither: BetweenImages only moves the star for a distance
           // above 0.
           std::optional<double> d = ParseDecimal(v, 0, 100);
           if (!d) throw bad("--dither", v, "a distance from 0 to 100 pixels");
           o.dither = *d;
           p.guidingOnly = "--dither";
         });
  option("--count", "N", "a count",
         "take N images (default 1); with N > 1 the files\nare "
         "numbered: image-001.fits, image-002.fits, ...",
         [&](const std::string& v) {
           std::optional<long> n = ParseIntegerIn(v, 1, 9999);
           if (!n) throw bad("--count", v, "a count from 1 to 9999");
           o.count = static_cast<int>(*n);
         });

  group = "Simulated mount";
  // Each makes the simulated camera's mount the default one with this
  // setting changed.
  auto mount = [&](const std::string& names, const std::string& value, const std::string& needs,
                   const std::string& help,
                   std::function<bool(const std::string&, sim::MountOptions&)> take) {
    // Taken from the list of names as in file above, and copied into the callback for the message
    // and for simulatedOnly.
    const std::string name = names.substr(names.rfind(',') + 1);
    option(names, value, needs, help, [&, name, needs, take](const std::string& v) {
      // The mount is created by the first of these options only. Later ones change the same
      // object, so --sim-drift and --sim-seeing given together both take effect.
      if (!p.result.options.mount) p.result.options.mount = sim::MountOptions{};
      // take returns false for a value it refuses, and needs then completes the message:
      // "--sim-walk: 'x' is not an rms in arcseconds".
      if (!take(v, *p.result.options.mount)) throw bad(name, v, needs);
      p.simulatedOnly = name;
    });
  };
  mount("--sim-drift", "RA,DEC", "two rates in arcseconds per second",
        "tracking drift, arcseconds per second (default\n0.03,0.02)",
        [](const std::string& v, sim::MountOptions& m) {
          // The range reaches below zero because a drift can run either way along an axis.
          return ParsePair(v, -100, 100, m.driftRaArcsecPerSecond, m.driftDecArcsecPerSecond);
        });
  mount("--sim-periodic-error", "ARCSEC[,SECONDS]", "an amplitude in arcseconds",
        "the worm's periodic error on RA: amplitude and\nperiod (default 8,480)",
        [](const std::string& v, sim::MountOptions& m) {
          // Starts from the period already set, so "5" changes the amplitude alone while "5,300"
          // sets both.
          double period = m.periodicErrorSeconds;
          if (v.find(',') == std::string::npos) {
            std::optional<double> a = ParseDecimal(v, 0, 3600);
            if (a) m.periodicErrorArcsec = *a;
            return a.has_value();
          }
          // The lower bound of ParsePair lets 0 through, which suits an amplitude but not a
          // period, so the period is tested again.
          if (!ParsePair(v, 0, 1e6, m.periodicErrorArcsec, period) || period <= 0) return false;
          m.periodicErrorSeconds = period;
          return true;
        });
  mount("--sim-seeing", "ARCSEC", "an rms in arcseconds",
        "rms jitter of the star images per exposure\n(default 0.4)",
        [](const std::string& v, sim::MountOptions& m) {
          std::optional<double> s = ParseDecimal(v, 0, 60);
          if (s) m.seeingArcsec = *s;
          return s.has_value();
        });
  mount("--sim-walk", "ARCSEC", "an rms in arcseconds",
        "the mount's random walk per square root of a\nsecond (default 0.05)",
        [](const std::string& v, sim::MountOptions& m) {
          std::optional<double> s = ParseDecimal(v, 0, 60);
          if (s) m.randomWalkArcsec = *s;
          return s.has_value();
        });
  mount("--sim-rotation", "DEGREES", "an angle in degrees",
        "the camera's angle against the mount's axes\n(default 20)",
        [](const std::string& v, sim::MountOptions& m) {
          std::optional<double> a = ParseDecimal(v, -360, 360);
          if (a) m.rotationDegrees = *a;
          return a.has_value();
        });
  mount("--sim-backlash", "ARCSEC", "a play in arcseconds", "the Dec gears' play (default 3)",
        [](const std::string& v, sim::MountOptions& m) {
          std::optional<double> b = ParseDecimal(v, 0, 3600);
          if (b) m.decBacklashArcsec = *b;
          return b.has_value();
        });
  mount("--sim-guide-rate", "FRACTION", "a fraction of sidereal",
        "the mount's guide rate (default 0.5)", [](const std::string& v, sim::MountOptions& m) {
          std::optional<double> r = ParseDecimal(v, 0, 10);
          if (r) m.guideRate = *r;
          return r.has_value();
        });
  mount("--sim-focal-length", "MM", "a focal length in millimetres",
        "the telescope's focal length (default 1000)",
        [](const std::string& v, sim::MountOptions& m) {
          // The lower bound of 1 keeps the focal length off zero; SelfGuiding divides the tracking
          // CCD's pixel size by it.
          std::optional<double> f = ParseDecimal(v, 1, 100000);
          if (f) m.focalLengthMm = *f;
          return f.has_value();
        });

  group = "Other";
  flag("--no-progress", "no progress bars", [&] { o.progress = false; });
  // Only records the request. The text itself comes from HelpText, and showing it is up to the
  // caller.
  flag("-h,--help", "this text", [&] { o.help = true; });
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string_view>& arguments) {
  Parsing p;
  Options& o = p.result.options;
  // The result returned with an error still carries the options gathered so far, so a caller has
  // to look at error before using them.
  auto fail = [&p](std::string message) {
    p.result.error = std::move(message);
    return p.result;
  };
  CLI::App app;
  tools::CommandLineWords words;
  Declare(app, words, p);

  const std::vector<std::string> args(arguments.begin(), arguments.end());
  if (std::string mistake = tools::ParseCommandLine(app, args, words); !mistake.empty()) {
    return fail(mistake);
  }

  // From here on the callbacks have run and the checks may combine options. The first rule broken
  // decides the message.
  if (p.binGiven && p.modeGiven) {
    return fail("--bin and --mode both choose the readout mode: give one");
  }
  // The mode may come from --bin as well: --bin 2 --rows 4 is refused because it selects mode 1,
  // while --mode 4 --rows 4 passes.
  if (p.rowsGiven && (o.mode < 3 || o.mode > 5)) {
    return fail("--rows applies to readout modes 3 to 5 only");
  }
  if (p.accessGiven && !o.port) return fail("--port-access applies to a camera on --port only");
  if (!o.guide && !p.guidingOnly.empty()) return fail(p.guidingOnly + " applies with --guide only");
  if (o.guide && o.ccd == 1) {
    return fail("--guide: the tracking CCD guides; the image is the imaging CCD's");
  }
  // The kind in the options describes the simulated head, so this check is passed over for a
  // camera on --port. HasCcd also lets an unknown kind through.
  if (o.guide && !o.port && !HasCcd(o.kind, 1)) {
    return fail("--guide: a single-CCD camera has no tracking CCD to guide with (--kind " +
                std::string(KindName(o.kind)) + ")");
  }
  // Guiding on the bench needs a mount even when no --sim option was given. A mount that those
  // options have already set up is kept.
  if (o.guide && !o.port && !o.mount) o.mount = sim::MountOptions{};
  if (o.port && !p.simulatedOnly.empty()) {
    return fail(p.simulatedOnly +
                " is for the simulated camera: a camera on --port has its own kind and runs in "
                "real time");
  }
  // The same test as for --guide, here for the CCD that takes the image.
  if (!o.port && !HasCcd(o.kind, o.ccd)) {
    return fail("--ccd: a single-CCD camera has no tracking CCD (--kind " +
                std::string(KindName(o.kind)) + ")");
  }
  // A time such as 700 s has passed ParseSeconds under the imaging CCD's limit and is refused here
  // when --ccd chooses the tracking CCD.
  if (o.ccd == 1 && o.exposureHundredths / 100.0 > LongestExposure(Ccd::kTracking).count()) {
    return fail("--exposure: the tracking CCD takes at most 655.35 seconds");
  }
  // Fixed power takes the drive itself, a byte, where regulation takes the
  // 12-bit setpoint: nothing the camera would cut short gets through.
  if (p.coolingMode == 2 && p.setpoint && *p.setpoint > kLargestPower) {
    return fail("--cool: with --cooling-mode 2 it is the cooler's power, from 0 to 255, not " +
                std::to_string(*p.setpoint));
  }
  // Either option is enough to make a request: --cool 2000 becomes mode 1 with 2000, and
  // --cooling-mode 0 becomes mode 0 with 0. With neither, cooling is left as it was.
  if (p.setpoint || p.coolingMode) {
    o.cooling = CoolingRequest{p.coolingMode.value_or(1), p.setpoint.value_or(0)};
  }
  return p.result;
}

ParseResult ParseOptions(int argc, const char* const* argv) {
  std::vector<std::string_view> arguments;
  // Starts at 1 to skip the program's name. The views point into argv, which outlives the call
  // below.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return ParseOptions(arguments);
}

std::string HelpText(std::string_view program) {
  // Declare needs somewhere for its callbacks to write, but nothing is parsed here, so p stays at
  // its defaults.
  Parsing p;
  CLI::App app;
  tools::CommandLineWords words;
  Declare(app, words, p);
  app.name(std::string(program));
  return app.help();
}

}  // namespace corva::capture
