// corva-alpaca against an Alpaca client of our own over loopback: the
// management API, discovery, connecting, the refusals the standard names,
// an exposure cycle with both image forms, abort and stop, guide pulses, and
// requests that are no requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "server.h"

namespace corva::alpaca {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

struct Response {
  int status = 0;
  std::string type;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body); }
};

class AlpacaTest : public testing::Test {
 protected:
  void SetUp() override { StartServer(sim::kKindCorvaB); }

  void StartServer(int kind, std::shared_ptr<const TemperatureCalibration> calibration = nullptr) {
    server_.reset();
    hardware_.reset();
    ConnectionOptions where;
    where.simulated = sim::BenchCameraOptions::Of(kind);
    where.simulated.paced = true;  // exposures take their time, readouts do not
    hardware_ = std::make_unique<Hardware>(where, std::move(calibration));
    std::vector<std::unique_ptr<CameraDevice>> devices;
    devices.push_back(std::make_unique<CameraDevice>(*hardware_, 0, Ccd::kImaging, "imaging"));
    if (HasTrackingCcd(static_cast<CameraKind>(kind))) {
      devices.push_back(std::make_unique<CameraDevice>(*hardware_, 1, Ccd::kTracking, "tracking"));
    }
    ServerOptions options;
    options.port = 0;
    options.discoveryPort = 0;
    server_ = std::make_unique<Server>(options, std::move(devices));
    ASSERT_EQ(server_->Start(), "");
  }

  void TearDown() override {
    server_.reset();
    hardware_.reset();
  }

  Response Request(http::verb verb, const std::string& target, const std::string& body = {},
                   bool imageBytes = false) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    http::request<http::string_body> request(verb, target, 11);
    request.set(http::field::host, "127.0.0.1");
    if (imageBytes) request.set(http::field::accept, "application/imagebytes, application/json");
    if (verb == http::verb::put) {
      request.set(http::field::content_type, "application/x-www-form-urlencoded");
      request.body() = body;
      request.prepare_payload();
    }
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(stream, buffer, parser);
    const auto& r = parser.get();
    return {static_cast<int>(r.result_int()), std::string(r[http::field::content_type]), r.body()};
  }
  Response Get(const std::string& target, bool imageBytes = false) {
    return Request(http::verb::get, target, {}, imageBytes);
  }
  Response Put(const std::string& target, const std::string& body) {
    return Request(http::verb::put, target, body);
  }
  nlohmann::json Value(const std::string& target) { return Get(target).Json()["Value"]; }
  int ErrorOf(const Response& r) { return r.Json()["ErrorNumber"].get<int>(); }
  void Connect(int camera) {
    ASSERT_EQ(
        ErrorOf(Put("/api/v1/camera/" + std::to_string(camera) + "/connected", "Connected=True")),
        0);
  }
  // Waits (briefly, on the wall clock) until `member` of camera `n` is `value`.
  bool Until(int n, const std::string& member, const nlohmann::json& value) {
    for (int i = 0; i < 300; ++i) {
      if (Value("/api/v1/camera/" + std::to_string(n) + "/" + member) == value) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::unique_ptr<Hardware> hardware_;
  std::unique_ptr<Server> server_;
};

TEST_F(AlpacaTest, ManagementListsTheCamerasAndTransactionsAreNumbered) {
  EXPECT_EQ(Value("/management/apiversions"), nlohmann::json::array({1}));
  const Response devices = Get("/management/v1/configureddevices?ClientTransactionID=41");
  const nlohmann::json j = devices.Json();
  ASSERT_EQ(j["Value"].size(), 2u);
  EXPECT_EQ(j["Value"][1]["DeviceNumber"], 1);
  EXPECT_EQ(j["Value"][0]["DeviceType"], "Camera");
  EXPECT_EQ(j["ClientTransactionID"], 41);
  const nlohmann::json next = Get("/management/v1/description?clienttransactionid=42").Json();
  EXPECT_EQ(next["ClientTransactionID"], 42) << "query names in any case";
  EXPECT_GT(next["ServerTransactionID"].get<long>(), j["ServerTransactionID"].get<long>());
  EXPECT_EQ(next["Value"]["ServerName"], "corva-alpaca");
}

TEST_F(AlpacaTest, DiscoveryAnswersItsWordAndNothingElse) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"),
                                       server_->discoveryPort());
  socket.send_to(asio::buffer(std::string("hello")), server);
  socket.send_to(asio::buffer(std::string("alpacadiscovery1")), server);
  std::array<char, 128> reply{};
  asio::ip::udp::endpoint from;
  const std::size_t n = socket.receive_from(asio::buffer(reply), from);
  const nlohmann::json j = nlohmann::json::parse(std::string(reply.data(), n));
  EXPECT_EQ(j["AlpacaPort"], server_->port());
}

TEST_F(AlpacaTest, BeforeConnectingOnlyTheIdentityAnswers) {
  EXPECT_EQ(Value("/api/v1/camera/0/connected"), false);
  EXPECT_EQ(Value("/api/v1/camera/0/interfaceversion"), 4);
  EXPECT_FALSE(Value("/api/v1/camera/1/name").get<std::string>().empty());
  EXPECT_EQ(ErrorOf(Get("/api/v1/camera/0/cameraxsize")), kNotConnected);
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=1&Light=true")), kNotConnected);
  Connect(0);
  EXPECT_EQ(Value("/api/v1/camera/0/cameraxsize"), 1530);
  EXPECT_EQ(Value("/api/v1/camera/0/cameraysize"), 1020);
  EXPECT_EQ(Value("/api/v1/camera/0/maxbinx"), 3);
  EXPECT_EQ(Value("/api/v1/camera/0/sensortype"), 0);
  EXPECT_EQ(Value("/api/v1/camera/0/hasshutter"), true);
  EXPECT_EQ(ErrorOf(Get("/api/v1/camera/0/gain")), kNotImplemented);
  EXPECT_EQ(ErrorOf(Get("/api/v1/camera/0/lastexposureduration")), kInvalidOperation);
  EXPECT_EQ(ErrorOf(Get("/api/v1/camera/0/imagearray")), kInvalidOperation);
}

TEST_F(AlpacaTest, WhatIsNoRequestIsRefusedWith400) {
  struct Case {
    http::verb verb;
    std::string target;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {http::verb::get, "/api/v1/camera/0/frobnicate", ""},
           {http::verb::get, "/api/v1/camera/7/name", ""},
           {http::verb::get, "/api/v1/telescope/0/name", ""},
           {http::verb::put, "/api/v1/camera/0/connected", "connected=true"},  // the name's case
           {http::verb::put, "/api/v1/camera/0/connected", "Connected=maybe"},
           {http::verb::put, "/api/v1/camera/0/binx", "BinX=1.5"},
           {http::verb::put, "/api/v1/camera/0/startexposure", "Duration=1"},
       }) {
    const Response r = Request(c.verb, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target << " " << c.body;
    EXPECT_EQ(r.type, "text/plain") << c.target;
  }
  // The server serves on.
  EXPECT_EQ(Get("/management/apiversions").status, 200);
}

TEST_F(AlpacaTest, ValuesOutsideTheCamerasAreInvalid) {
  Connect(0);
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/binx", "BinX=9")), kInvalidValue);
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=-1&Light=true")),
            kInvalidValue);
  // A subframe is taken as set and checked at the start.
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/numx", "NumX=2000")), 0);
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=0.1&Light=true")),
            kInvalidValue);
  EXPECT_EQ(Value("/api/v1/camera/0/camerastate"), 0);
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/pulseguide", "Direction=4&Duration=100")), kInvalidValue);
}

TEST_F(AlpacaTest, AnExposureComesBackTheSameInBothForms) {
  Connect(0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/binx", "BinX=2")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/startx", "StartX=100")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/starty", "StartY=50")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/numx", "NumX=64")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/numy", "NumY=32")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=0.2&Light=true")), 0);
  ASSERT_TRUE(Until(0, "imageready", true));
  EXPECT_EQ(Value("/api/v1/camera/0/percentcompleted"), 100);
  EXPECT_NEAR(Value("/api/v1/camera/0/lastexposureduration").get<double>(), 0.2, 1e-9);
  const nlohmann::json json = Get("/api/v1/camera/0/imagearray").Json();
  ASSERT_EQ(json["Rank"], 2);
  ASSERT_EQ(json["Value"].size(), 64u);
  ASSERT_EQ(json["Value"][0].size(), 32u);
  const Response bytes = Get("/api/v1/camera/0/imagearray", true);
  ASSERT_EQ(bytes.type, "application/imagebytes");
  ASSERT_EQ(bytes.body.size(), 44u + 2u * 64u * 32u);
  auto field = [&](int i) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.body.data() + 4 * i, 4);
    return v;
  };
  EXPECT_EQ(field(0), 1u);   // metadata version
  EXPECT_EQ(field(1), 0u);   // no error
  EXPECT_EQ(field(4), 44u);  // data start
  EXPECT_EQ(field(8), 64u);
  EXPECT_EQ(field(9), 32u);
  for (int x = 0; x < 64; ++x) {
    for (int y = 0; y < 32; ++y) {
      std::uint16_t v = 0;
      std::memcpy(&v, bytes.body.data() + 44 + 2 * (x * 32 + y), 2);
      ASSERT_EQ(v, json["Value"][x][y].get<int>()) << x << "," << y;
    }
  }
}

// Every member a connected camera answers, with the type its value has.
TEST_F(AlpacaTest, EveryMemberAnswersWithItsType) {
  Connect(0);
  using T = nlohmann::json::value_t;
  const std::vector<std::pair<std::string, std::vector<T>>> members = {
      {"camerastate", {T::number_unsigned, T::number_integer}},
      {"cameraxsize", {T::number_unsigned, T::number_integer}},
      {"canabortexposure", {T::boolean}},
      {"canasymmetricbin", {T::boolean}},
      {"canfastreadout", {T::boolean}},
      {"cangetcoolerpower", {T::boolean}},
      {"canpulseguide", {T::boolean}},
      {"cansetccdtemperature", {T::boolean}},
      {"canstopexposure", {T::boolean}},
      {"connecting", {T::boolean}},
      {"description", {T::string}},
      {"devicestate", {T::array}},
      {"electronsperadu", {T::number_float}},
      {"exposuremax", {T::number_float}},
      {"exposuremin", {T::number_float}},
      {"exposureresolution", {T::number_float}},
      {"fullwellcapacity", {T::number_float}},
      {"imageready", {T::boolean}},
      {"ispulseguiding", {T::boolean}},
      {"maxadu", {T::number_unsigned, T::number_integer}},
      {"pixelsizex", {T::number_float}},
      {"readoutmodes", {T::array}},
      {"sensorname", {T::string}},
      {"supportedactions", {T::array}},
  };
  for (const auto& [member, types] : members) {
    const Response r = Get("/api/v1/camera/0/" + member);
    ASSERT_EQ(r.status, 200) << member;
    const nlohmann::json j = r.Json();
    EXPECT_EQ(j["ErrorNumber"], 0) << member;
    EXPECT_NE(std::find(types.begin(), types.end(), j["Value"].type()), types.end()) << member;
  }
  EXPECT_GT(Value("/api/v1/camera/0/exposuremax").get<double>(),
            Value("/api/v1/camera/0/exposuremin").get<double>());
}

// The readout modes group the CCD's modes; the binning picks among them.
TEST_F(AlpacaTest, TheReadoutModesAndTheBinningPickTheCcdsMode) {
  Connect(0);
  Connect(1);
  EXPECT_EQ(Value("/api/v1/camera/0/readoutmodes").size(), 3u);
  EXPECT_EQ(Value("/api/v1/camera/0/canasymmetricbin"), true);
  EXPECT_EQ(Value("/api/v1/camera/0/maxbinx"), 3);
  EXPECT_EQ(Value("/api/v1/camera/0/maxbiny"), 255);
  EXPECT_EQ(Value("/api/v1/camera/1/readoutmodes").size(), 1u);
  EXPECT_EQ(Value("/api/v1/camera/1/canasymmetricbin"), false);
  EXPECT_EQ(Value("/api/v1/camera/1/maxbiny"), 2);
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/1/readoutmode", "ReadoutMode=1")), kInvalidValue);
  EXPECT_NEAR(Value("/api/v1/camera/0/fullwellcapacity").get<double>(), 63000 * 2.62, 1);

  // Rows binned freely: 2 across by 5 rows.
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/readoutmode", "ReadoutMode=1")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/binx", "BinX=2")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/biny", "BinY=5")), 0);
  EXPECT_EQ(Value("/api/v1/camera/0/binx"), 2);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/numx", "NumX=765")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/numy", "NumY=204")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=0.05&Light=true")), 0);
  ASSERT_TRUE(Until(0, "imageready", true));
  const nlohmann::json image = Get("/api/v1/camera/0/imagearray").Json();
  EXPECT_EQ(image["Value"].size(), 765u);
  EXPECT_EQ(image["Value"][0].size(), 204u);

  // Squares only on the chip: one binning sets both axes, and 5 x 5 is none
  // of the camera's.
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/readoutmode", "ReadoutMode=0")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/biny", "BinY=5")), 0);
  EXPECT_EQ(Value("/api/v1/camera/0/binx"), 5);
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=0.05&Light=true")),
            kInvalidValue);

  // Lines added after digitising reach the whole 16 bits.
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/readoutmode", "ReadoutMode=2")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/binx", "BinX=2")), 0);
  EXPECT_NEAR(Value("/api/v1/camera/0/fullwellcapacity").get<double>(), 65534 * 2.62, 1);
}

// The single-CCD cameras mark saturation below 16 bits.
TEST_F(AlpacaTest, MaxAduIsTheModesSaturationMark) {
  StartServer(sim::kKindCorvaP);
  Connect(0);
  EXPECT_EQ(Value("/api/v1/camera/0/maxadu"), 4095);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/binx", "BinX=3")), 0);
  EXPECT_EQ(Value("/api/v1/camera/0/maxadu"), 12287);
  EXPECT_EQ(Value("/api/v1/camera/0/canasymmetricbin"), false);
}

TEST_F(AlpacaTest, AbortDiscardsAndStopKeeps) {
  Connect(0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=60&Light=true")), 0);
  ASSERT_TRUE(Until(0, "camerastate", 2));
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/abortexposure", "")), 0);
  EXPECT_TRUE(Until(0, "camerastate", 0));
  EXPECT_EQ(Value("/api/v1/camera/0/imageready"), false);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=60&Light=true")), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/stopexposure", "")), 0);
  ASSERT_TRUE(Until(0, "imageready", true));
  EXPECT_LT(Value("/api/v1/camera/0/lastexposureduration").get<double>(), 60);
}

TEST_F(AlpacaTest, APulseGuidesUntilItHasEnded) {
  Connect(1);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/1/pulseguide", "Direction=3&Duration=300")), 0);
  EXPECT_EQ(Value("/api/v1/camera/1/ispulseguiding"), true);
  EXPECT_TRUE(Until(1, "ispulseguiding", false));
}

TEST_F(AlpacaTest, TheTrackingCcdExposesWhileTheImagingCcdIntegrates) {
  Connect(0);
  Connect(1);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=2&Light=true")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/1/startexposure", "Duration=0.2&Light=true")), 0);
  ASSERT_TRUE(Until(1, "imageready", true));
  EXPECT_EQ(Value("/api/v1/camera/0/camerastate"), 2) << "the imaging CCD still exposes";
  EXPECT_EQ(Value("/api/v1/camera/1/cameraxsize"), 190);
  ASSERT_TRUE(Until(0, "imageready", true));
}

// Cooling in °C with a calibration, on camera 0; without one the members
// answer NotImplemented (the fixture's server has none).
TEST_F(AlpacaTest, CoolingInCelsiusComesWithACalibration) {
  Connect(0);
  EXPECT_EQ(Value("/api/v1/camera/0/cansetccdtemperature"), false);
  EXPECT_EQ(ErrorOf(Get("/api/v1/camera/0/ccdtemperature")), kNotImplemented);
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/cooleron", "CoolerOn=true")), kNotImplemented);

  // A higher reading is colder: 0 °C at reading 2000, 0.03 °C a unit.
  StartServer(sim::kKindCorvaB, std::make_shared<LinearCalibration>(60.0, -0.03));
  Connect(0);
  Connect(1);
  EXPECT_EQ(Value("/api/v1/camera/0/cansetccdtemperature"), true);
  EXPECT_EQ(Value("/api/v1/camera/1/cansetccdtemperature"), false) << "one cooler, on camera 0";
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/setccdtemperature", "SetCCDTemperature=-300")),
            kInvalidValue);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/setccdtemperature", "SetCCDTemperature=-5")), 0);
  EXPECT_EQ(Value("/api/v1/camera/0/setccdtemperature"), -5.0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/cooleron", "CoolerOn=true")), 0);
  EXPECT_TRUE(Until(0, "cooleron", true));
  const double ccd = Value("/api/v1/camera/0/ccdtemperature").get<double>();
  const double heatSink = Value("/api/v1/camera/0/heatsinktemperature").get<double>();
  EXPECT_TRUE(std::isfinite(ccd) && std::isfinite(heatSink));
  EXPECT_GE(Value("/api/v1/camera/0/coolerpower").get<double>(), 0.0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/cooleron", "CoolerOn=false")), 0);
  EXPECT_TRUE(Until(0, "cooleron", false));
}

}  // namespace
}  // namespace corva::alpaca
