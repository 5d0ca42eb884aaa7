/*
 * Serves the setup pages and applies what their forms send back. Setup picks the page from the
 * path, starts from the hardware's present settings, and for a GET just renders them. For a POST
 * it checks the token, reads the form over a copy of the settings, has the hardware take the copy,
 * and then writes the file; the status and the message on the page tell how far that went.
 * ServerPage and CameraPage build the HTML from small helpers, and FromServerForm and
 * FromCameraForm read the same field names back, so the two sides must change together.
 */
#include "setup.h"

#include <array>
#include <cstdlib>
#include <sstream>

#include "corva/sim/bench_options.h"
#include "kinds.h"

namespace corva::alpaca {
namespace {

// Works in one pass over the input, so the '&' of an entity it has just written is not escaped
// again: "<b" becomes "&lt;b". Quotes are covered because Input puts the result inside a quoted
// attribute.
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

#ifdef _WIN32
constexpr const char* kPortExample = "0x378";
constexpr const char* kPortNote =
    "The port's base address, such as 0x378; the simulator DLL's cameras hang at 0x378 (Corva-B), "
    "0x278 (Corva-A), 0x268 (Lumio) and 0x27C (Corva-P).";
#else
constexpr const char* kPortExample = "/dev/parport0";
constexpr const char* kPortNote =
    "A ppdev device such as /dev/parport0, or a base address such as 0x378.";
#endif

// In the order of RelayMap's array and of the "relays" line in the settings file. The words are
// labels and also the ends of the field names ("relay-north"), which FromCameraForm looks up.
constexpr std::array<const char*, 4> kDirections = {"north", "south", "east", "west"};
// The same for ShutterRule's codes and the "shutter-" fields. Both arrays have four entries, which
// FromCameraForm relies on when it fills relays and codes in one loop.
constexpr std::array<const char*, 4> kFrames = {"light", "dark", "bias", "flat"};
// The position is the code: Select sends the index of the chosen label as the value, so these
// cannot be reordered.
constexpr std::array<const char*, 4> kShutterCodes = {
    "0: open", "1: open, the time 11 units shorter", "2: closed", "3: closed"};

std::string Head(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         Escape(title) +
         "</title><style>"
         "body{font-family:sans-serif;margin:2em;max-width:46em;background:#fafafa;color:#222}"
         "fieldset{margin:1em 0;padding:.8em 1em;border:1px solid #bbb;background:#fff}"
         "legend{font-weight:bold}label{display:inline-block;min-width:11em;margin:.2em 0}"
         "input[type=text]{width:9em}.note{color:#555;font-size:90%}"
         ".saved{background:#e3f4e1;padding:.6em;border:1px solid #8c8}"
         ".error{background:#f8e1e1;padding:.6em;border:1px solid #c88}"
         "button{font-size:110%;padding:.3em 1.5em}"
         "</style></head><body>\n<h1>" +
         Escape(title) + "</h1>\n";
}

// An error takes precedence over a saved message, and with both empty the page gets no paragraph
// at all.
std::string Message(const std::string& saved, const std::string& error) {
  if (!error.empty()) return "<p class=\"error\" id=\"error\">" + Escape(error) + "</p>\n";
  if (!saved.empty()) return "<p class=\"saved\" id=\"saved\">" + Escape(saved) + "</p>\n";
  return {};
}

// Offers the values 0 to 3, the single digits that Choice accepts. A `chosen` outside that range
// marks no option.
std::string Select(const std::string& name, int chosen, const std::array<const char*, 4>& labels) {
  std::string html = "<select name=\"" + name + "\" id=\"" + name + "\">";
  for (int i = 0; i < 4; ++i) {
    html += "<option value=\"" + std::to_string(i) + "\"" + (i == chosen ? " selected" : "") + ">" +
            Escape(labels[static_cast<std::size_t>(i)]) + "</option>";
  }
  return html + "</select>";
}

// The value is escaped, the name is not: names are the fixed field names used in this code.
std::string Input(const std::string& name, const std::string& value) {
  return "<input type=\"text\" name=\"" + name + "\" id=\"" + name + "\" value=\"" + Escape(value) +
         "\">";
}

// Shows the settings in `s`, which Setup has already updated when a save went through. The listen
// field is the one setting this form carries.
std::string ServerPage(const SetupPages& pages, const Settings& s, const std::string& saved,
                       const std::string& error) {
  std::string html = Head("corva-alpaca");
  html += Message(saved, error);
  html += "<p>The CorvaA32 cameras as ASCOM Alpaca cameras.</p>\n<ul>\n";
  for (const auto& [number, name] : pages.cameras) {
    html += "<li><a href=\"/setup/v1/camera/" + std::to_string(number) + "/setup\">Camera " +
            std::to_string(number) + ": " + Escape(name) + "</a></li>\n";
  }
  html += "</ul>\n<form method=\"post\" action=\"/setup\">\n";
  // Setup refuses a POST that does not bring this value back, so a new form needs the field as
  // well.
  html += "<input type=\"hidden\" name=\"token\" value=\"" + pages.token + "\">\n";
  html += "<fieldset><legend>The server</legend><label for=\"listen\">Listen on</label>" +
          Input("listen", s.listen) +
          "<p class=\"note\">ADDRESS:PORT; from the next start. 127.0.0.1 is this computer "
          "alone; 0.0.0.0 is every network it is on, and Alpaca asks no password.</p>"
          "</fieldset>\n";
  html += "<button type=\"submit\" id=\"save\">Save</button>\n</form>\n";
  html += "<p class=\"note\">Settings file: " + Escape(pages.settingsPath) + "</p>\n";
  return html + "</body></html>\n";
}

// Builds the form from the settings alone; the radio buttons and boxes are worked out from which
// optionals are set and from the words of the calibration text.
std::string CameraPage(const SetupPages& pages, int number, const Settings& s,
                       const std::string& saved, const std::string& error) {
  std::string html = Head("corva-alpaca: camera " + std::to_string(number));
  html += Message(saved, error);
  html +=
      "<form method=\"post\" action=\"/setup/v1/camera/" + std::to_string(number) + "/setup\">\n";
  html += "<input type=\"hidden\" name=\"token\" value=\"" + pages.token + "\">\n";

  // The connection.
  const bool onPort = s.port.has_value();
  // A kind that is not known, or none because a port is set, shows the default kind in the list,
  // so that the list has a sensible choice if the user switches to the simulator.
  const int kind = SimulatedKind(s).value_or(sim::kDefaultKind);
  html += "<fieldset><legend>Connection</legend>\n";
  html += std::string(
              "<label><input type=\"radio\" name=\"connection\" value=\"simulated\" "
              "id=\"simulated\"") +
          (onPort ? "" : " checked") + "> The simulated camera</label> <select name=\"kind\" " +
          "id=\"kind\">";
  for (const KindNames& k : Kinds()) {
    html += "<option value=\"" + std::string(k.word) + "\"" +
            (static_cast<int>(k.kind) == kind ? " selected" : "") + ">" + std::string(k.name) +
            "</option>";
  }
  html += "</select><br>\n";
  html += std::string(
              "<label><input type=\"radio\" name=\"connection\" value=\"port\" "
              "id=\"onport\"") +
          (onPort ? " checked" : "") + "> A camera on the parallel port</label> " +
          Input("port", s.port.value_or(kPortExample)) + "\n<p class=\"note\">" + kPortNote +
          " Used when the camera is next connected; whether there is a tracking CCD, from the "
          "next start.</p></fieldset>\n";

  // The temperature calibration.
  std::istringstream words(s.calibration);
  // The calibration is split into words here rather than parsed, so the boxes show the numbers
  // exactly as they were written. "thermistor 10000 3950 10000" gives three filled entries in `v`
  // and an empty fourth, and the full scale box stays empty.
  std::string model;
  words >> model;
  std::array<std::string, 4> v;
  for (std::string& w : v) words >> w;
  const bool linear = model == "linear";
  const bool thermistor = model == "thermistor";
  html += "<fieldset><legend>Temperature calibration</legend>\n";
  html += std::string(
              "<label><input type=\"radio\" name=\"calibration\" value=\"none\" "
              "id=\"calibration-none\"") +
          (!linear && !thermistor ? " checked" : "") + "> None: no cooling in °C</label><br>\n";
  html += std::string(
              "<label><input type=\"radio\" name=\"calibration\" value=\"linear\" "
              "id=\"calibration-linear\"") +
          (linear ? " checked" : "") + "> Linear: °C = offset + slope × reading</label><br>\n";
  // The words are shown under their own model only; otherwise a thermistor's resistance would turn
  // up as the linear offset.
  html += "<label for=\"offset\">offset (°C)</label>" + Input("offset", linear ? v[0] : "") +
          " <label for=\"slope\">slope (°C per unit)</label>" + Input("slope", linear ? v[1] : "") +
          "<br>\n";
  html += std::string(
              "<label><input type=\"radio\" name=\"calibration\" value=\"thermistor\" "
              "id=\"calibration-thermistor\"") +
          (thermistor ? " checked" : "") + "> Thermistor in a divider</label><br>\n";
  html += "<label for=\"r25\">R at 25 °C (Ω)</label>" + Input("r25", thermistor ? v[0] : "") +
          " <label for=\"beta\">β (K)</label>" + Input("beta", thermistor ? v[1] : "") +
          "<br>\n<label for=\"series\">series resistor (Ω)</label>" +
          Input("series", thermistor ? v[2] : "") +
          " <label for=\"fullscale\">full scale (units)</label>" +
          Input("fullscale", thermistor ? v[3] : "") + "</fieldset>\n";

  // The relays and the shutter.
  html += "<fieldset><legend>Relays</legend>\n";
  for (std::size_t d = 0; d < 4; ++d) {
    html += std::string("<label for=\"relay-") + kDirections[d] + "\">" + kDirections[d] +
            "</label>" +
            Select(std::string("relay-") + kDirections[d], s.relays.relay[d],
                   {"relay 0", "relay 1", "relay 2", "relay 3"}) +
            "<br>\n";
  }
  html +=
      "<p class=\"note\">The relay each guide direction closes, as the relays are wired to "
      "the mount.</p></fieldset>\n";
  html += "<fieldset><legend>Shutter</legend>\n";
  for (std::size_t f = 0; f < 4; ++f) {
    html +=
        std::string("<label for=\"shutter-") + kFrames[f] + "\">" + kFrames[f] + " frames</label>" +
        Select(std::string("shutter-") + kFrames[f], s.shutter.code[f], kShutterCodes) + "<br>\n";
  }
  html +=
      "<p class=\"note\">The shutter code each frame type starts with (the dual-CCD "
      "cameras).</p></fieldset>\n";
  html += "<button type=\"submit\" id=\"save\">Save</button>\n</form>\n";
  html += "<p class=\"note\">Settings file: " + Escape(pages.settingsPath) +
          ". <a href=\"/setup\">The server's page</a></p>\n";
  return html + "</body></html>\n";
}

// A number as a form gives it, kept as written once it reads as one.
bool Number(const Parameters& form, const std::string& name, std::string& out) {
  // `out` tells the two kinds of failure apart: it is empty for a missing or blank field and holds
  // the text for one that is not a number. The optional full scale depends on this.
  out = form.Get(name).value_or("");
  const auto first = out.find_first_not_of(' ');
  const auto last = out.find_last_not_of(' ');
  out = first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
  if (out.empty()) return false;
  char* end = nullptr;
  (void)std::strtod(out.c_str(), &end);
  // The number must reach the end of the text, so "12 5" is refused. Otherwise the inner space
  // would make two words of it in the calibration text.
  return *end == '\0';
}

// Gives -1 for a missing field or anything but a single digit 0 to 3; the Valid() calls in
// FromCameraForm come after it to judge the result.
int Choice(const Parameters& form, const std::string& name) {
  const std::string v = form.Get(name).value_or("");
  return v.size() == 1 && v[0] >= '0' && v[0] <= '3' ? v[0] - '0' : -1;
}

// The camera form's settings over `s`; the failure in words.
std::string FromCameraForm(const Parameters& form, Settings& s) {
  // `s` may be half changed when a failure is returned, so the caller must pass a copy and drop it
  // on error, as Setup does.
  const std::string connection = form.Get("connection").value_or("");
  if (connection == "port") {
    const std::string port = form.Get("port").value_or("");
    if (std::string e = CheckPortName(port); !e.empty()) return e;
    s.port = port;
    // Port and kind exclude each other: each branch clears the other, so a stale kind does not
    // stay beside a port.
    s.kind.reset();
  } else if (connection == "simulated") {
    const std::string kind = form.Get("kind").value_or("");
    // Checked here because the text would otherwise be stored as it came, and SimulatedKind would
    // later give nullopt for it.
    if (!tools::KnownKind(kind)) return "'" + kind + "' is no camera kind";
    s.kind = kind;
    s.port.reset();
  } else {
    return "the connection is the simulated camera or a parallel port";
  }
  // A form without the field counts as "none" and clears the calibration.
  const std::string model = form.Get("calibration").value_or("none");
  std::array<std::string, 4> n;
  if (model == "none") {
    s.calibration.clear();
  } else if (model == "linear") {
    if (!Number(form, "offset", n[0]) || !Number(form, "slope", n[1])) {
      return "a linear calibration needs its offset and slope as numbers";
    }
    // Built in the word order that ParseCalibration reads: offset "-20" and slope "0.5" give
    // "linear -20 0.5".
    s.calibration = "linear " + n[0] + " " + n[1];
  } else if (model == "thermistor") {
    if (!Number(form, "r25", n[0]) || !Number(form, "beta", n[1]) ||
        !Number(form, "series", n[2])) {
      return "a thermistor calibration needs R at 25 °C, β and the series resistor as numbers";
    }
    s.calibration = "thermistor " + n[0] + " " + n[1] + " " + n[2];
    // The one optional number: a blank box leaves the text at three numbers, while a filled box
    // that is no number is an error.
    if (Number(form, "fullscale", n[3])) {
      s.calibration += " " + n[3];
    } else if (!n[3].empty()) {
      return "the full scale is a number, or left empty";
    }
  } else {
    return "the calibration is none, linear or thermistor";
  }
  std::string error;
  // Number has looked at the form of the numbers alone; ParseCalibration adds the limits on their
  // values, such as a slope other than 0. The empty text of "none" gives null without an error and
  // passes.
  if (!ParseCalibration(s.calibration, error) && !error.empty()) return error;
  for (std::size_t d = 0; d < 4; ++d) {
    s.relays.relay[d] = Choice(form, std::string("relay-") + kDirections[d]);
    s.shutter.code[d] = Choice(form, std::string("shutter-") + kFrames[d]);
  }
  if (!s.relays.Valid()) return "each direction needs a relay of its own, 0 to 3";
  if (!s.shutter.Valid()) return "each frame type needs a shutter code, 0 to 3";
  return {};
}

std::string FromServerForm(const Parameters& form, Settings& s) {
  const std::string listen = form.Get("listen").value_or("");
  // Checked by parsing, but kept as typed, so "11111" without an address is saved in that short
  // form.
  if (!ParseListen(listen)) return "listen on [ADDRESS:]PORT, such as 127.0.0.1:11111";
  s.listen = listen;
  return {};
}

}  // namespace

// Returns 200 for a page or an applied form, 400 for values refused by the form or the hardware,
// 403 for a wrong token and 500 when the settings were applied but could not be written.
std::optional<Page> Setup(SetupPages& pages, bool post, const std::string& path,
                          const std::string& body) {
  // -1 stands for the server's own page; a camera's page sets the camera's number, compared from 0
  // up below.
  int camera = -1;
  if (path == "/setup" || path == "/setup/") {
    camera = -1;
  } else {
    bool found = false;
    for (const auto& [number, name] : pages.cameras) {
      if (path == "/setup/v1/camera/" + std::to_string(number) + "/setup") {
        camera = number;
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  // Taken from the hardware, not from the file, so the page shows the settings in force and a form
  // changes just its own part of them.
  Settings s = pages.hardware->settings();
  // Captures `s` by reference, so the page shows whatever `s` holds at the time of the call: the
  // old settings after a refusal, the new ones after the assignment below.
  auto render = [&](int status, const std::string& saved, const std::string& error) {
    return Page{status, camera < 0 ? ServerPage(pages, s, saved, error)
                                   : CameraPage(pages, camera, s, saved, error)};
  };
  if (!post) return render(200, {}, {});

  const Parameters form = Parameters::FromForm(body);
  // Comes before any other field is read and before the hardware is touched, so a refused form
  // changes nothing.
  if (form.Get("token").value_or("") != pages.token) {
    return Page{403, Head("corva-alpaca") +
                         "<p class=\"error\">This form did not come from this server's setup "
                         "page. <a href=\"/setup\">Open the setup page</a>.</p></body></html>\n"};
  }
  // The form works on a copy; on an error it is dropped and the page comes back with the settings
  // still in force.
  Settings changed = s;
  std::string error = camera < 0 ? FromServerForm(form, changed) : FromCameraForm(form, changed);
  // The hardware must accept the settings before they are written, so that settings it refuses do
  // not reach the file.
  if (error.empty()) error = pages.hardware->Configure(changed);
  if (!error.empty()) return render(400, {}, error);
  s = changed;
  if (pages.settingsPath.empty()) {
    return render(200, "Applied; there is no settings file to keep it in.", {});
  }
  // By now the hardware has the new settings, and a failed write does not undo them; the message
  // says so.
  if (std::string e = WriteSettings(pages.settingsPath, s); !e.empty()) {
    return render(500, {}, "Applied but not saved: " + e);
  }
  std::string saved = "Saved to " + pages.settingsPath + ".";
  // With the camera open a new connection waits until the next connect, so the message separates
  // it from what applies at once.
  if (camera >= 0 && pages.hardware->open()) {
    saved +=
        " The calibration, relays and shutter codes apply now; the connection when the "
        "camera is next connected.";
  }
  return render(200, saved, {});
}

}  // namespace corva::alpaca
