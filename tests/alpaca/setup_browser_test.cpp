// The setup page in a real browser: headless Chromium, driven over its
// DevTools protocol, opens the camera's page, types into the form, picks
// from its lists and saves. The test then reads the settings file the
// server wrote and looks at a screenshot of the page that answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "alpaca_fixture.h"
#include "settings.h"

// Starts a browser as a child process, learns its debugging port from its profile folder and sends
// it commands as JSON over a websocket, each waiting for the answer with its own number. On top of
// that, scripts run in the page fill in and save the form, and polling bridges the time the page
// needs. The result is checked in three places: the settings file, the values in the page that
// answered and the pixels of a screenshot, which is decoded from Base64 and then from PNG. The
// commands work only after attaching has succeeded.
extern char** environ;

namespace corva::alpaca {
namespace {

namespace websocket = beast::websocket;

// Gathers six bits a letter and gives out a byte whenever eight are there. For "TWFu", T (19) and
// W (22) make 19 × 64 + 22 = 1238 in 12 bits, and dropping the low 4 gives 77, "M". Bits left over
// at the end are padding and are dropped. The accumulator is never cleared: old bits move out at
// the top, which is well defined for an unsigned.
std::string Base64Decode(const std::string& text) {
  static const std::string letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    const std::size_t v = letters.find(c);
    if (v == std::string::npos) continue;  // '=' and line breaks
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// Headless Chromium with a profile of its own, in a process group of its own
// that goes with the object on every path.
class Browser {
 public:
  explicit Browser(const std::string& program) {
    // The process id in the name keeps test programs running at the same time out of each other's
    // profile.
    profile_ = testing::TempDir() + "corva-chromium-" + std::to_string(getpid());
    std::filesystem::remove_all(profile_);
    std::filesystem::create_directories(profile_);
    std::vector<std::string> args = {program,
                                     "--headless=new",
                                     "--no-sandbox",  // the tests may run as root
                                     "--disable-gpu",
                                     "--disable-dev-shm-usage",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--disable-crash-reporter",
                                     "--remote-debugging-address=127.0.0.1",
                                     "--remote-debugging-port=0",
                                     "--window-size=900,1300",
                                     "--user-data-dir=" + profile_,
                                     "about:blank"};
    // The pointers lead into the strings of args, which must neither change nor go away before the
    // spawn. The null at the end marks the end of the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The log lies beside the profile and not in it, so it is still there after the destructor has
    // removed the profile.
    const std::string log = profile_ + "/../corva-chromium-" + std::to_string(getpid()) + ".log";
    // The order counts: output is opened onto the log first, and errors are then made a copy of
    // it.
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid. The destructor relies on this
    // when it signals −pid_ to reach the browser's helper processes too.
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, program.c_str(), &files, &attributes, argv.data(), environ) != 0) {
      // After a failed spawn the pid has no defined value, so it is set back to the mark that
      // Attach and the destructor test for.
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
  }

  // Closes the socket without a websocket goodbye, ends the processes and only then removes the
  // profile, which they may write to while they live.
  ~Browser() {
    if (ws_ && ws_->is_open()) {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    }
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      // Up to 50 waits of 100 ms, so 5 s to leave in good order. The loop ends early when waitpid
      // has collected the child.
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // Sent in any case, since helpers in the group can outlive their leader. The waitpid after
      // it collects a child that needed the kill, and merely fails if the loop already did.
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    // The overload with an error code does not throw for a file system error, which matters in a
    // destructor.
    std::filesystem::remove_all(profile_, ignored);
  }

  // Finds the page the browser opened and attaches to it; the failure in words.
  std::string Attach() {
    if (pid_ <= 0) return "chromium did not start";
    // The browser writes its port into the profile once it listens.
    std::string port;
    for (int i = 0; i < 300 && port.empty(); ++i) {
      std::ifstream file(profile_ + "/DevToolsActivePort");
      // Only the first line of the file is the port.
      std::getline(file, port);
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (port.empty()) return "chromium opened no DevTools port within 30 s";
    port_ = static_cast<std::uint16_t>(std::stoi(port));
    std::string page;
    for (int i = 0; i < 50 && page.empty(); ++i) {
      const nlohmann::json list = nlohmann::json::parse(Http("/json/list"), nullptr, false);
      for (const auto& target : list) {
        if (target.value("type", "") == "page") page = target.value("webSocketDebuggerUrl", "");
      }
      if (page.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (page.empty()) return "chromium shows no page";
    // Keeps only the path of the websocket's URL, since host and port are already known.
    const std::string path = page.substr(page.find("/devtools/"));
    ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(io_);
    beast::error_code e;
    beast::get_lowest_layer(*ws_).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), e);
    // Skipped if the connect failed, so e still holds the first error.
    if (!e) ws_->handshake("127.0.0.1:" + std::to_string(port_), path, e);
    return e ? "DevTools: " + e.message() : std::string();
  }

  // One DevTools command and its result, within 10 s; an "error" member when
  // it failed.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params = {}) {
    const int id = ++lastId_;
    const std::string text =
        nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump();
    // Stands until an answer or an error replaces it, so a silent browser gives this text.
    nlohmann::json result = {{"error", "no answer within 10 s to " + method}};
    beast::flat_buffer buffer;
    // A named function object, because the handler passes itself on to the next read.
    std::function<void(beast::error_code, std::size_t)> onRead = [&](beast::error_code e,
                                                                     std::size_t) {
      if (e) {
        result = {{"error", e.message()}};
        return;
      }
      nlohmann::json message =
          nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      // Reads append to the buffer, so the message has to be taken out before the next one comes
      // in.
      buffer.consume(buffer.size());
      if (message.is_object() && message.value("id", 0) == id) {
        result = message.contains("error") ? nlohmann::json{{"error", message["error"].dump()}}
                                           : message["result"];
        return;
      }
      ws_->async_read(buffer, onRead);  // an event: read on
    };
    ws_->async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) {
      if (e) {
        result = {{"error", e.message()}};
        return;
      }
      ws_->async_read(buffer, onRead);
    });
    // A context that ran out of work in the previous call stays stopped, and without the restart
    // run_for would return at once.
    io_.restart();
    // Returns early once the matching answer has come, as no further read is then started.
    io_.run_for(std::chrono::seconds(10));
    if (!io_.stopped()) {
      // Out of time: the connection cannot be trusted with the next call.
      beast::error_code ignored;
      beast::get_lowest_layer(*ws_).socket().close(ignored);
      io_.restart();
      // Closing makes the pending operation end with an error. This run lets its handler finish
      // while the locals it refers to still exist.
      io_.run_for(std::chrono::seconds(1));
    }
    return result;
  }

  // What a script gives in the page.
  nlohmann::json Evaluate(const std::string& script) {
    const nlohmann::json r =
        Call("Runtime.evaluate",
             {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}});
    if (r.contains("error") || r.contains("exceptionDetails")) return nullptr;
    return r["result"].value("value", nlohmann::json());
  }

  // Waits (up to 10 s) until the script is true in the page.
  bool Until(const std::string& script) {
    for (int i = 0; i < 100; ++i) {
      if (Evaluate(script) == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  // The DevTools port's HTTP side; empty while it does not answer.
  std::string Http(const std::string& target) {
    try {
      return HttpRequest(port_, http::verb::get, target).body;
    } catch (const std::exception&) {
      return {};
    }
  }

  std::string profile_;
  // Positive only while there is a process group to signal.
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  // Declared before the stream that uses it, so it is destroyed after it.
  asio::io_context io_;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws_;
  int lastId_ = 0;
};

// Three bytes a pixel, rows following each other without padding. Empty pixels mark a picture that
// could not be decoded.
struct Rgb {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// If decoding fails half way, width and height are already set, so a caller has to test the pixels
// and not the size.
Rgb DecodePng(const std::string& bytes) {
  Rgb rgb;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return rgb;
  // Set between the two read calls: it makes libpng convert whatever the file holds to 8-bit RGB,
  // and the buffer size below is worked out from it.
  image.format = PNG_FORMAT_RGB;
  rgb.width = image.width;
  rgb.height = image.height;
  rgb.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgb.pixels.data(), 0, nullptr) == 0) {
    rgb.pixels.clear();
  }
  return rgb;
}

TEST_F(AlpacaTest, TheSetupPageWorksInABrowser) {
#ifndef CORVA_CHROMIUM
  GTEST_SKIP() << "no chromium was found when the tests were configured";
#else
  // Without a settings file the page opens with its defaults, which the expected values below
  // count on.
  std::filesystem::remove_all(std::filesystem::path(settingsPath_).parent_path());
  Browser browser(CORVA_CHROMIUM);
  ASSERT_EQ(browser.Attach(), "");
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server_->port()) + "/setup/v1/camera/0/setup";
  ASSERT_FALSE(browser.Call("Page.navigate", {{"url", url}}).contains("error"));
  // The navigation command can answer before the page is loaded, so the test waits for the save
  // button as well as for the document.
  ASSERT_TRUE(
      browser.Until("document.readyState === 'complete' && "
                    "document.getElementById('save') !== null"));

  // Picks from the lists and the buttons as a user's clicks would.
  ASSERT_EQ(browser.Evaluate(R"((() => {
    document.getElementById('simulated').click();
    document.getElementById('kind').value = 'lumio';
    document.getElementById('calibration-thermistor').click();
    document.getElementById('relay-north').value = '3';
    document.getElementById('relay-west').value = '0';
    document.getElementById('shutter-dark').value = '3';
    return true;
  })())"),
            true);
  // Types the thermistor's numbers into their boxes.
  for (const auto& [field, text] : std::vector<std::pair<std::string, std::string>>{
           {"r25", "10000"}, {"beta", "3950"}, {"series", "10000"}, {"fullscale", "4096"}}) {
    // The text goes to whichever element has the focus, so each box is focused before its number
    // is inserted.
    ASSERT_EQ(browser.Evaluate("document.getElementById('" + field + "').focus(); true"), true);
    ASSERT_FALSE(browser.Call("Input.insertText", {{"text", text}}).contains("error"));
  }
  ASSERT_EQ(browser.Evaluate("document.getElementById('save').click(); true"), true);
  ASSERT_TRUE(browser.Until("document.getElementById('saved') !== null"))
      << browser.Evaluate("document.body.innerText");

  Settings saved;
  ASSERT_EQ(ReadSettings(settingsPath_, true, saved), "");
  EXPECT_EQ(saved.kind, "lumio");
  // The simulated camera was chosen, so no port may be saved.
  EXPECT_FALSE(saved.port.has_value());
  EXPECT_EQ(saved.calibration, "thermistor 10000 3950 10000 4096");
  // North and west were swapped, south and east keep the page's 1 and 2. Both had to change,
  // because two directions on one relay are refused.
  EXPECT_EQ(saved.relays.relay, (std::array<int, 4>{3, 1, 2, 0}));
  EXPECT_EQ(saved.shutter.code, (std::array<int, 4>{0, 3, 2, 0}));
  // The page that answered shows the settings as saved.
  EXPECT_EQ(browser.Evaluate("document.getElementById('kind').value"), "lumio");
  EXPECT_EQ(browser.Evaluate("document.getElementById('beta').value"), "3950");

  const nlohmann::json shot = browser.Call("Page.captureScreenshot", {{"format", "png"}});
  ASSERT_TRUE(shot.contains("data")) << shot.dump();
  const std::string png = Base64Decode(shot["data"].get<std::string>());
  // Keeps a copy of the screenshot where the environment variable says, for looking at by eye.
  if (const char* keep = std::getenv("CORVA_SETUP_SCREENSHOT")) {
    std::ofstream(keep, std::ios::binary) << png;
  }
  const Rgb image = DecodePng(png);
  ASSERT_FALSE(image.pixels.empty());
  EXPECT_EQ(image.width, 900u);
  EXPECT_GT(image.height, 400u);
  // The green of the "saved" notice, across a good part of a line of text.
  std::size_t green = 0;
  // Steps by one pixel of three bytes. Only the exact colour counts, so the notice's letters and
  // their blended edges are left out.
  for (std::size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
    if (image.pixels[i] == 0xE3 && image.pixels[i + 1] == 0xF4 && image.pixels[i + 2] == 0xE1) {
      ++green;
    }
  }
  // At the full width of 900 pixels this is a little over 11 rows.
  EXPECT_GT(green, 10000u) << "the saved notice is not on the screenshot";
#endif
}

}  // namespace
}  // namespace corva::alpaca
