// corva-info: links the driver to a camera head on the simulated bench and
// prints what the CCD-information command reports.
#include <corva/machine.h>
#include <corva/sim/bench.h>
#include <corvaa32.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "report.h"
#include "result_text.h"

namespace {

constexpr const char* kHelp = R"(Usage: corva-info [--kind KIND] [--port BASE] [--no-camera]

Links the CorvaA32 driver to a camera head on the simulated bench and prints
what the CCD-information command (command 11) reports:

  - the camera's name, kind and firmware version;
  - each CCD's readout modes: the mode number, pixels per line, lines
    ("caller" where the caller chooses the vertical binning), the gain and
    the size of one delivered pixel in micrometres, across x along;
  - for the dual-CCD cameras (Corva-A, Corva-B) the EEPROM extras: the
    serial text, bytes 4 and 5 and the four words;
  - for the single-CCD cameras (Lumio, Corva-P) the two status codes.

Options:
  --kind KIND   the camera head on the bench: A (Corva-A), B (Corva-B, the
                default), Lumio or P (Corva-P), in any case; or the kind
                numbers 4, 5, 6, 8
  --port BASE   the parallel-port base the head hangs on and the driver links
                at, in decimal or 0x hex; 0x378 by default. 0x3BC, 0x378 and
                0x278 are asked for by their link selectors 1 to 3, any other
                base by itself.
  --no-camera   leaves the port empty, to show how a failed link is reported
  -h, --help    prints this text

Exit status: 0 when every request succeeded; 1 when a driver command failed
(its result code's name and what to do go to standard error); 2 when the
options are wrong.
)";

struct Options {
  int kind = KindCorvaB;
  std::uint16_t port = 0x378;
  bool camera = true;
  bool help = false;
};

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::optional<int> ParseKind(std::string_view text) {
  struct Name {
    std::string_view letter;
    std::string_view number;
    int kind;
  };
  constexpr Name kNames[] = {{"A", "4", KindCorvaA},
                             {"B", "5", KindCorvaB},
                             {"Lumio", "6", KindLumio},
                             {"P", "8", KindCorvaP}};
  for (const Name& name : kNames) {
    if (EqualNoCase(text, name.letter) || text == name.number) {
      return name.kind;
    }
  }
  return std::nullopt;
}

// A port base whose three registers fit the I/O space; port 0 belongs to
// another device of the PC.
std::optional<std::uint16_t> ParsePort(const std::string& text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || value == 0 || value > 0xFFFD) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool UsageError(const std::string& message) {
  std::fprintf(stderr, "corva-info: %s\nTry 'corva-info --help'.\n", message.c_str());
  return false;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    std::string value;
    bool hasValue = false;
    if (const auto equals = argument.find('=');
        argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument.resize(equals);
      hasValue = true;
    }
    const bool takesValue = argument == "--kind" || argument == "--port";
    if (takesValue && !hasValue) {
      if (i + 1 == argc) {
        return UsageError(argument + " needs a value");
      }
      value = argv[++i];
    } else if (!takesValue && hasValue) {
      return UsageError(argument + " takes no value");
    }
    if (argument == "--kind") {
      const std::optional<int> kind = ParseKind(value);
      if (!kind) {
        return UsageError("unknown camera kind '" + value +
                          "': use A, B, Lumio or P (or 4, 5, 6, 8)");
      }
      options.kind = *kind;
    } else if (argument == "--port") {
      const std::optional<std::uint16_t> port = ParsePort(value);
      if (!port) {
        return UsageError("'" + value +
                          "' is no port base: use a number from 1 to 0xFFFD, such as 0x378");
      }
      options.port = *port;
    } else if (argument == "--no-camera") {
      options.camera = false;
    } else if (argument == "-h" || argument == "--help") {
      options.help = true;
    } else {
      return UsageError("unknown option '" + argument + "'");
    }
  }
  return true;
}

LinkParams LinkRequest(std::uint16_t port) {
  switch (port) {
    case 0x3BC:
      return {1, 0};
    case 0x378:
      return {2, 0};
    case 0x278:
      return {3, 0};
    default:
      return {0, port};
  }
}

// Reports a failed driver command; the exit status of the program.
int Failed(const std::string& what, std::int16_t code) {
  std::fprintf(stderr, "corva-info: %s failed with %s (%d): %s\n", what.c_str(),
               std::string(corva::tools::ResultName(code)).c_str(), code,
               std::string(corva::tools::ResultAdvice(code)).c_str());
  return 1;
}

int Run(const Options& options) {
  corva::sim::Bench bench;
  if (options.camera) {
    bench.AddCamera(options.port, options.kind);
  }
  corva::UseMachine(&bench);

  LinkParams link = LinkRequest(options.port);
  LinkResult linked{};
  std::int16_t result = DuzUruCommand(CmdLink, &link, &linked);
  if (result != ResOk) {
    char port[16];
    std::snprintf(port, sizeof port, "0x%03X", static_cast<unsigned>(options.port));
    return Failed(std::string("the link command at port ") + port, result);
  }

  CcdInfoParams request{0};
  CcdInfo info{};
  result = DuzUruCommand(CmdCcdInfo, &request, &info);
  if (result != ResOk) {
    return Failed("the CCD-information command (request 0, the imaging CCD)", result);
  }
  const bool singleCcd = info.cameraKind == KindLumio || info.cameraKind == KindCorvaP;
  std::fputs(corva::info::CameraSection(info, options.port).c_str(), stdout);
  std::fputs(corva::info::ModeTable(singleCcd ? "CCD" : "Imaging CCD", info).c_str(), stdout);

  if (singleCcd) {
    request.request = 3;
    StatusCodes codes{};
    result = DuzUruCommand(CmdCcdInfo, &request, &codes);
    if (result != ResOk) {
      return Failed("the CCD-information command (request 3, the status codes)", result);
    }
    std::fputs(corva::info::StatusSection(codes).c_str(), stdout);
  } else {
    request.request = 1;
    CcdInfo tracking{};
    result = DuzUruCommand(CmdCcdInfo, &request, &tracking);
    if (result != ResOk) {
      return Failed("the CCD-information command (request 1, the tracking CCD)", result);
    }
    std::fputs(corva::info::ModeTable("Tracking CCD", tracking).c_str(), stdout);
    request.request = 2;
    EepromInfo eeprom{};
    result = DuzUruCommand(CmdCcdInfo, &request, &eeprom);
    if (result != ResOk) {
      return Failed("the CCD-information command (request 2, the EEPROM extras)", result);
    }
    std::fputs(corva::info::EepromSection(eeprom).c_str(), stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    return 2;
  }
  if (options.help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const int status = Run(options);
  corva::UseMachine(nullptr);
  return status;
}
