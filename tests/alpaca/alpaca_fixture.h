// The Alpaca test fixture: corva-alpaca's server on a free loopback port
// over a paced simulated camera, and a small HTTP client of our own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "corva/sim/bench_options.h"
#include "kinds.h"
#include "server.h"

namespace corva::alpaca {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// Json() parses the body afresh on each call and throws when the body is not JSON, so image-bytes
// replies have to be read from `body` directly.
struct Response {
  int status = 0;
  std::string type;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body); }
};

// One request on a connection of its own to 127.0.0.1:`port`.
inline Response HttpRequest(std::uint16_t port, http::verb verb, const std::string& target,
                            const std::string& body = {}, bool imageBytes = false) {
  // Everything here blocks, and the Beast and Asio calls are the overloads without an error code:
  // a refused connection or a broken reply throws and ends the test as an exception.
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request(verb, target, 11);
  request.set(http::field::host, "127.0.0.1");
  if (imageBytes) request.set(http::field::accept, "application/imagebytes, application/json");
  // `body` goes out with PUT and POST only; for other verbs it is ignored. prepare_payload sets
  // Content-Length from the body, so it has to follow the assignment.
  if (verb == http::verb::put || verb == http::verb::post) {
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = body;
    request.prepare_payload();
  }
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 67,108,864 bytes. Beast's default limit for a response is 8 MB, and a body over
  // the limit makes the read throw.
  parser.body_limit(64 << 20);
  http::read(stream, buffer, parser);
  const auto& r = parser.get();
  return {static_cast<int>(r.result_int()), std::string(r[http::field::content_type]), r.body()};
}

// SetUp gives each test a running server; a test that needs another kind or other settings calls
// StartServer again, which replaces both server and hardware.
class AlpacaTest : public testing::Test {
 protected:
  void SetUp() override { StartServer(sim::kKindCorvaB); }

  // The simulated camera runs paced: exposures take their time, readouts do not.
  void StartServer(int kind, const std::string& calibration = {}) {
    Settings settings;
    // `kind` must be one that FindKind knows, since its result is dereferenced at once.
    settings.kind = std::string(FindKind(static_cast<CameraKind>(kind))->word);
    settings.calibration = calibration;
    StartServer(settings);
  }
  void StartServer(const Settings& settings, Hardware::Opener open = OpenCameraOf) {
    // The server goes first: it holds a plain pointer to the hardware, and its devices were built
    // on it.
    server_.reset();
    hardware_.reset();
    // Only decides whether a second device is added: no kind in the settings counts as corva-b, an
    // unknown word as 0.
    const int kind = tools::KnownKind(settings.kind.value_or("corva-b")).value_or(0);
    hardware_ = std::make_unique<Hardware>(settings, std::move(open));
    std::vector<std::unique_ptr<CameraDevice>> devices;
    devices.push_back(std::make_unique<CameraDevice>(*hardware_, 0, Ccd::kImaging, "imaging"));
    if (HasTrackingCcd(static_cast<CameraKind>(kind))) {
      devices.push_back(std::make_unique<CameraDevice>(*hardware_, 1, Ccd::kTracking, "tracking"));
    }
    ServerOptions options;
    // Port 0 lets the system pick a free port; Request asks the server for the one it got.
    options.port = 0;
    options.discoveryPort = 0;
    options.hardware = hardware_.get();
    options.settingsPath = settingsPath_;
    server_ = std::make_unique<Server>(options, std::move(devices));
    // A failed assertion leaves only this function. After SetUp, GoogleTest then skips the test
    // body, but a test calling StartServer itself runs on.
    ASSERT_EQ(server_->Start(), "");
  }

  void TearDown() override {
    server_.reset();
    hardware_.reset();
  }

  Response Request(http::verb verb, const std::string& target, const std::string& body = {},
                   bool imageBytes = false) {
    return HttpRequest(server_->port(), verb, target, body, imageBytes);
  }
  Response Get(const std::string& target, bool imageBytes = false) {
    return Request(http::verb::get, target, {}, imageBytes);
  }
  Response Put(const std::string& target, const std::string& body) {
    return Request(http::verb::put, target, body);
  }
  Response Post(const std::string& target, const std::string& body) {
    return Request(http::verb::post, target, body);
  }
  // A reply without "Value" gives a null value here, whereas ErrorOf throws when "ErrorNumber" is
  // missing.
  nlohmann::json Value(const std::string& target) { return Get(target).Json()["Value"]; }
  int ErrorOf(const Response& r) { return r.Json()["ErrorNumber"].get<int>(); }
  void Connect(int camera) {
    ASSERT_EQ(
        ErrorOf(Put("/api/v1/camera/" + std::to_string(camera) + "/connected", "Connected=True")),
        0);
  }
  // Waits (up to 30 s on the wall clock: a sanitised build reads out
  // slowly) until `member` of camera `n` is `value`.
  bool Until(int n, const std::string& member, const nlohmann::json& value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // Each poll is a full request, and the deadline is checked only between polls, so a slow
      // reply can overrun it.
      if (Value("/api/v1/camera/" + std::to_string(n) + "/" + member) == value) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The process id keeps test processes running side by side apart; a server restarted within a
  // test gets the same path again.
  std::string settingsPath_ =
      testing::TempDir() + "corva-alpaca-" + std::to_string(getpid()) + "/config";
  // Declared ahead of server_ so that it is destroyed after it, even without TearDown.
  std::unique_ptr<Hardware> hardware_;
  std::unique_ptr<Server> server_;
};

}  // namespace corva::alpaca
