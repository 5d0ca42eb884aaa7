// corva-info: links the driver to a camera, on a parallel port or on the
// simulated bench, and prints what the CCD-information command reports.
#include <corva/camera.h>
#include <corva/connect.h>
#include <corva/sim/bench_camera.h>
#include <corvaa32.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.h"
#include "error_text.h"
#include "kinds.h"
#include "report.h"

namespace {

constexpr const char* kAbout =
    R"(Links the CorvaA32 driver to the camera on the parallel port that --port
names, or else to a camera head on the simulated bench, and prints what the
CCD-information command (command 11) reports:

  - the camera's name, kind and firmware version;
  - each CCD's readout modes: the mode number, pixels per line, lines
    ("caller" where the caller chooses the vertical binning), the gain and
    the size of one delivered pixel in micrometres, across x along;
  - for the dual-CCD cameras (Corva-A, Corva-B) the EEPROM extras: the
    serial text, bytes 4 and 5 and the four words;
  - for the single-CCD cameras (Lumio, Corva-P) the two status codes.
)";

// main returns 2 when ParseOptions refuses the command line, and Failed and Run supply the 1, so a
// new exit path has to keep to these three values or change this text with it.
constexpr const char* kExitStatus =
    R"(Exit status: 0 when every request succeeded; 1 when the parallel port cannot
be opened or a driver command failed (what went wrong and what to do go to
standard error); 2 when the options are wrong.)";

// Filled by the callbacks that Declare registers, then checked for options that exclude each other
// in ParseOptions. The defaults describe a run with no arguments: a simulated head of the default
// kind, present at 0x378.
struct Options {
  // Being set is what selects a real port over the bench in Run, whatever the text says.
  std::optional<std::string> realPort;      // --port
  // Left empty rather than defaulted to auto, so that ParseOptions can tell an explicit
  // --port-access from none; Run fills in kAuto.
  std::optional<corva::PortAccess> access;  // --port-access
  std::string simulatedOnly;                // the last option given that only the bench takes
  int kind = corva::sim::kDefaultKind;
  std::uint16_t port = 0x378;
  bool camera = true;
  bool help = false;
};

// A port base whose three registers fit the I/O space; port 0 belongs to
// another device of the PC.
std::optional<std::uint16_t> ParsePort(const std::string& text) {
  // Base 0 lets the prefix pick the radix, so "0x378" and "888" give the same port.
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  // A character left over, as in "378x", refuses the whole text. The upper limit leaves room for
  // base + 1 and base + 2: 0xFFFD + 2 is 0xFFFF, the last I/O address. A number too big for
  // strtoul comes back as ULONG_MAX and fails the same test.
  if (text.empty() || *end != '\0' || value == 0 || value > 0xFFFD) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The result is false in every case, so that ParseOptions can print the mistake and give up in one
// return statement.
bool UsageError(const std::string& message) {
  std::fprintf(stderr, "corva-info: %s\nTry 'corva-info --help'.\n", message.c_str());
  return false;
}

// Every option, with its value's check and its help: the parse and the help
// text come from this one list.
void Declare(CLI::App& app, corva::tools::CommandLineWords& words, Options& options) {
  // The callbacks registered below keep references to the caller's options, so that object must
  // outlive the parse.
  app.description(kAbout);
  app.footer(kExitStatus);
  corva::tools::UseHelpLayout(app, 21,
                              "Usage: corva-info [--port PORT [--port-access HOW]]\n"
                              "       corva-info [--kind KIND] [--sim-port BASE] [--no-camera]");
  words.stray = [](const std::string& argument) { return "unknown option '" + argument + "'"; };
  // The four options that take a value each have an entry here; a new one needs its own wording
  // too.
  words.needs = {{"--kind", "a value"},
                 {"--sim-port", "a value"},
                 {"--port", "a parallel port"},
                 {"--port-access", "direct, ppdev or auto"}};
  // TakeLast lets a repeated option through and keeps its final value: "--port 0x378 --port 0x278"
  // uses 0x278.
  app.add_option_function<std::string>(
         "--port",
         [&](const std::string& value) {
           // An empty value would still set realPort, and Run would then try to open a port
           // without a name.
           if (value.empty()) {
             throw corva::tools::OptionMistake("--port needs a parallel port");
           }
           options.realPort = value;
         },
         "the camera on this parallel port, through Linux's ppdev\ndriver: its device, such as "
         "/dev/parport0, or its base\naddress, such as 0x378. The device must be readable and\n"
         "writable (the lp group) and no other driver may hold the port")
      ->type_name("PORT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option_function<std::string>(
         "--port-access",
         [&](const std::string& value) {
           options.access = corva::ParsePortAccess(value);
           if (!options.access) {
             throw corva::tools::OptionMistake("'" + value +
                                               "' is no port access: use direct, ppdev or auto");
           }
         },
         "direct: the processor's in and out instructions (needs root\nor CAP_SYS_RAWIO); ppdev: "
         "one system call per access; auto\n(the default): direct where permitted, else ppdev")
      ->type_name("HOW")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option_function<std::string>(
         "--kind",
         [&](const std::string& value) {
           const std::optional<int> kind = corva::tools::KnownKind(value);
           if (!kind) {
             throw corva::tools::OptionMistake("unknown camera kind '" + value +
                                               "': use A, B, Lumio or P (or 4, 5, 6, 8)");
           }
           options.kind = *kind;
           // Marks the command line as meant for the bench. The three bench options share this one
           // string, so the message in ParseOptions names a single option even if several were
           // given.
           options.simulatedOnly = "--kind";
         },
         "the camera head on the bench: A (Corva-A), B (Corva-B, the\ndefault), Lumio or P "
         "(Corva-P), in any case; or the kind\nnumbers 4, 5, 6, 8")
      ->type_name("KIND")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option_function<std::string>(
         "--sim-port",
         [&](const std::string& value) {
           const std::optional<std::uint16_t> port = ParsePort(value);
           if (!port) {
             throw corva::tools::OptionMistake(
                 "'" + value + "' is no port base: use a number from 1 to 0xFFFD, such as 0x378");
           }
           options.port = *port;
           options.simulatedOnly = "--sim-port";
         },
         "the parallel-port base the simulated head hangs on and the\ndriver links at, in "
         "decimal or 0x hex; 0x378 by default.\n0x3BC, 0x378 and 0x278 are asked for by their "
         "link selectors\n1 to 3, any other base by itself.")
      ->type_name("BASE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // disable_flag_override refuses "--no-camera=false"; the flag can be given or left out, but not
  // switched off.
  app.add_flag_callback(
         "--no-camera",
         [&] {
           options.camera = false;
           options.simulatedOnly = "--no-camera";
         },
         "leaves the port empty, to show how a failed link is reported")
      ->disable_flag_override();
  // Only noted here. main prints the text after ParseOptions has accepted the line, so "--help
  // --port-access direct" without --port is still a usage error with status 2.
  app.add_flag_callback(
         "-h,--help", [&] { options.help = true; }, "prints this text")
      ->disable_flag_override();
}

// Returns false once the mistake has been printed, and the caller only has to exit. On success the
// options are consistent with each other.
bool ParseOptions(int argc, char** argv, Options& options, std::string& help) {
  CLI::App app;
  corva::tools::CommandLineWords words;
  Declare(app, words, options);
  app.name("corva-info");
  // Rendered into the caller's string because app, which holds the declarations, is gone when main
  // comes to print it.
  help = app.help();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (std::string mistake = corva::tools::ParseCommandLine(app, arguments, words);
      !mistake.empty()) {
    return UsageError(mistake);
  }
  // These two checks wait until the whole line is parsed, since the options may come in any order.
  if (options.access && !options.realPort) {
    return UsageError("--port-access applies to a camera on --port only");
  }
  // For example, "--port /dev/parport0 --kind A" stops here with a message that names --kind.
  if (options.realPort && !options.simulatedOnly.empty()) {
    return UsageError(options.simulatedOnly +
                      " is for the simulated camera: the camera on --port has its own");
  }
  return true;
}

// Reports a failed driver command; the exit status of the program.
int Failed(const std::string& what, std::error_code error) {
  std::fprintf(stderr, "corva-info: %s failed with %s\n", what.c_str(),
               corva::tools::FailureText(error).c_str());
  return 1;
}

// Pads the base to at least three hex digits, as in 0x378; the longest, 0xFFFF, fits the buffer
// easily.
std::string LinkAt(std::uint16_t base) {
  char port[16];
  std::snprintf(port, sizeof port, "0x%03X", static_cast<unsigned>(base));
  return std::string("the link command at port ") + port;
}

// Run calls this only after a successful link. Each section is written as soon as it is ready, so
// when the later request fails, the identity and mode tables are already on standard output and
// the status is 1.
int Report(corva::Camera& camera, std::uint16_t base) {
  const corva::Identity& id = camera.identity();
  std::fputs(corva::info::CameraSection(id, base).c_str(), stdout);
  std::fputs(corva::info::ModeTable(id.DualCcd() ? "Imaging CCD" : "CCD", id.ccds[0]).c_str(),
             stdout);
  // The second CCD's entry is read only in the dual-CCD branch. Each branch also sends just the
  // one extra request that applies to its cameras.
  if (!id.DualCcd()) {
    corva::Result<corva::SensorCodes> codes = camera.StatusCodes();
    if (!codes) {
      return Failed("the CCD-information command (request 3, the status codes)", codes.error());
    }
    std::fputs(corva::info::StatusSection(*codes).c_str(), stdout);
  } else {
    std::fputs(corva::info::ModeTable("Tracking CCD", id.ccds[1]).c_str(), stdout);
    corva::Result<corva::EepromExtras> eeprom = camera.Eeprom();
    if (!eeprom) {
      return Failed("the CCD-information command (request 2, the EEPROM extras)", eeprom.error());
    }
    std::fputs(corva::info::EepromSection(*eeprom).c_str(), stdout);
  }
  return 0;
}

// The camera on the parallel port that --port names, or the head on the bench.
int Run(const Options& options) {
  corva::ConnectionOptions where;
  // In the bench branch, Of supplies the whole set of simulation options, so the port and presence
  // must be assigned after it or they would be overwritten.
  if (options.realPort) {
    where.port = *options.realPort;
    where.portAccess = options.access.value_or(corva::PortAccess::kAuto);
  } else {
    where.simulated = corva::sim::BenchCameraOptions::Of(options.kind);
    where.simulated.port = options.port;
    where.simulated.present = options.camera;
  }
  corva::OpenedConnection opened = corva::OpenConnection(where);
  if (!opened.connection) {
    std::fprintf(stderr, "corva-info: %s\n", opened.error.c_str());
    return 1;
  }
  // Goes to standard error, like the other messages, so that standard output holds only the
  // camera's report.
  if (!opened.report.empty()) std::fprintf(stderr, "corva-info: %s\n", opened.report.c_str());
  // Refers into opened, which must therefore stay alive until the last use below.
  corva::CameraConnection& connection = *opened.connection;
  // Asked of the connection because --port may name a device such as /dev/parport0, which gives no
  // number to print.
  const std::uint16_t base = connection.port().Address();
  int status = 0;
  if (std::error_code e = connection.Link()) {
    // Adds the name the user typed to the numeric base, as in "port 0x378 (/dev/parport0)".
    const std::string at = options.realPort ? " (" + *options.realPort + ")" : "";
    status = Failed(LinkAt(base) + at, e);
  } else {
    status = Report(connection.camera(), base);
  }
  // Collected after the link and the report, whether they succeeded or not; the notes leave the
  // exit status unchanged.
  if (const std::string notes = connection.PortDiagnostics(); !notes.empty()) {
    std::fprintf(stderr, "corva-info: %s\n", notes.c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string help;
  if (!ParseOptions(argc, argv, options, help)) {
    return 2;
  }
  if (options.help) {
    std::fputs(help.c_str(), stdout);
    return 0;
  }
  return Run(options);
}
