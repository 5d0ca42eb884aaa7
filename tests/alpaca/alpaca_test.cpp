// corva-alpaca against an Alpaca client of our own over loopback: the
// management API, discovery, connecting, the refusals the standard names,
// an exposure cycle with both image forms, abort and stop, guide pulses, and
// requests that are no requests.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "alpaca_fixture.h"
#include "corva/connect.h"
#include "corva/sim/camera_head.h"
#include "settings.h"

namespace corva::alpaca {
namespace {

// Drives one server per test through real HTTP requests and checks the JSON, the status codes and,
// where a client could not see the effect, the server's own objects. Values come back in an
// envelope with an ErrorNumber, so a refused command differs from a malformed request, which is
// answered with status 400 and plain text. Most tests connect a camera first, set binning and
// subframe, start an exposure, then poll until the state they wait for appears, because commands
// answer before their work is done. Tests that need another camera kind, a calibration or an
// opener of their own start a new server in place of the fixture's.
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
  // Only growth is asked for, not a step of one, so other requests between the two would not break
  // the test.
  EXPECT_GT(next["ServerTransactionID"].get<long>(), j["ServerTransactionID"].get<long>());
  EXPECT_EQ(next["Value"]["ServerName"], "corva-alpaca");
}

// The wrong word goes out first, from the same socket, and then the right one. The reply is JSON
// whose AlpacaPort names the HTTP port, which is how a client gets from the discovery port to the
// API.
TEST_F(AlpacaTest, DiscoveryAnswersItsWordAndNothingElse) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"),
                                       server_->discoveryPort());
  socket.send_to(asio::buffer(std::string("hello")), server);
  socket.send_to(asio::buffer(std::string("alpacadiscovery1")), server);
  std::array<char, 128> reply{};
  asio::ip::udp::endpoint from;
  // Blocks until a datagram arrives; n is its length, and only that many bytes of the buffer are
  // parsed.
  const std::size_t n = socket.receive_from(asio::buffer(reply), from);
  const nlohmann::json j = nlohmann::json::parse(std::string(reply.data(), n));
  EXPECT_EQ(j["AlpacaPort"], server_->port());
}

// A server on the loopback address answers to its loopback names only, so
// that a page of another site whose name was pointed at 127.0.0.1 cannot
// reach it from a browser.
TEST_F(AlpacaTest, ALoopbackServerAnswersToLoopbackNamesOnly) {
  // The port is optional and letter case does not count. The last row begins with a served name,
  // so a check that compared only the start of the host would wrongly let it through.
  for (const auto& [host, served] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1:11111", true},
           {"localhost:11111", true},
           {"LOCALHOST", true},
           {"[::1]:11111", true},
           {"127.0.0.2", true},
           {"evil.example:11111", false},
           {"192.0.2.7:11111", false},
           {"localhost.evil.example", false},
       }) {
    EXPECT_EQ(server_->ServesHost(host), served) << host;
  }
  asio::io_context io;
  beast::tcp_stream stream(io);
  // The connection goes to the loopback address while the Host header names another site, which is
  // what a browser sends once such a name has been pointed here. The request is built by hand so
  // that the header can differ from the address.
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
  http::request<http::empty_body> request(http::verb::get, "/setup", 11);
  request.set(http::field::host, "evil.example:11111");
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  EXPECT_EQ(response.result_int(), 403u);
}

// A server on the loopback address answers discovery from this host alone.
TEST_F(AlpacaTest, DiscoveryOfALoopbackServerStaysOnTheHost) {
  std::optional<asio::ip::address> own;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    // The first IPv4 address that is not loopback is enough. An interface may come without an
    // address, hence the null test before the family is read.
    for (ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The socket structure holds the address in network byte order, while address_v4 takes a
      // number in host order.
      const asio::ip::address_v4 a(ntohl(in->sin_addr.s_addr));
      if (!a.is_loopback()) own = a;
    }
    // The list belongs to the caller and is freed as a whole. The address was copied into own, so
    // it outlives the list.
    freeifaddrs(list);
  }
  if (!own) GTEST_SKIP() << "this host has no address but the loopback";
  asio::io_context io;
  // Binding to the host's outward address makes it the sender the server sees, although the
  // datagram never leaves the machine.
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(*own, 0));
  socket.send_to(
      asio::buffer(std::string("alpacadiscovery1")),
      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), server_->discoveryPort()));
  std::array<char, 128> reply{};
  socket.async_receive(asio::buffer(reply), [](beast::error_code, std::size_t) {});
  // run_for returns early, with the context stopped, once the receive has completed and no work is
  // left. If nothing arrives in 300 ms the receive is still pending and the context is not
  // stopped, so stopped() tells whether an answer came.
  io.run_for(300ms);
  EXPECT_FALSE(io.stopped()) << "a datagram from " << own->to_string() << " was answered";
}

// Before connecting, the connected flag, the interface version and the name are served, while the
// sensor's size and the start of an exposure are refused. The same size is asked again after
// connecting to show that the connection made the difference.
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
  // Two refusals to keep apart: NotImplemented means this camera has no such member,
  // InvalidOperation that the member exists but has nothing to give yet, here because no exposure
  // has been made.
  EXPECT_EQ(ErrorOf(Get("/api/v1/camera/0/gain")), kNotImplemented);
  EXPECT_EQ(ErrorOf(Get("/api/v1/camera/0/lastexposureduration")), kInvalidOperation);
  EXPECT_EQ(ErrorOf(Get("/api/v1/camera/0/imagearray")), kInvalidOperation);
}

// These requests fail before they reach a camera's logic, so the answer is a bare HTTP 400 with a
// text body. A well-formed request with an unsuitable value gets an ErrorNumber instead.
TEST_F(AlpacaTest, WhatIsNoRequestIsRefusedWith400) {
  struct Case {
    http::verb verb;
    std::string target;
    std::string body;
  };
  // In order: an unknown member, a device number beyond the two cameras, an unknown device type, a
  // parameter name in the wrong case, a value that is no boolean, a fraction where an integer is
  // due, and a required parameter left out. Form names in a PUT are case-sensitive, unlike the
  // query names of a GET.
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
  // The refused binning leaves the old one in force, so the subframe below is still measured
  // against the full 1530 columns.
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/binx", "BinX=9")), kInvalidValue);
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=-1&Light=true")),
            kInvalidValue);
  // A subframe is taken as set and checked at the start.
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/numx", "NumX=2000")), 0);
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=0.1&Light=true")),
            kInvalidValue);
  // A refused start must leave the camera idle, state 0, and not half way into an exposure.
  EXPECT_EQ(Value("/api/v1/camera/0/camerastate"), 0);
  // Directions run from 0 to 3, so 4 is the first value outside.
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/pulseguide", "Direction=4&Duration=100")), kInvalidValue);
}

// Takes a binned subframe and fetches the same image twice, as JSON and as binary, then compares
// the two pixel by pixel. The frame is wider than it is high, so swapped axes show up in the
// sizes.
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
  // The exposure ran to its end, so the duration reported is the one asked for, up to
  // floating-point rounding.
  EXPECT_NEAR(Value("/api/v1/camera/0/lastexposureduration").get<double>(), 0.2, 1e-9);
  const nlohmann::json json = Get("/api/v1/camera/0/imagearray").Json();
  ASSERT_EQ(json["Rank"], 2);
  // The outer array runs over columns and the inner over rows, so Value[x][y] is the pixel at
  // column x. The 64 columns of 32 rows would read as 32 by 64 if the image were sent row by row.
  ASSERT_EQ(json["Value"].size(), 64u);
  ASSERT_EQ(json["Value"][0].size(), 32u);
  const Response bytes = Get("/api/v1/camera/0/imagearray", true);
  ASSERT_EQ(bytes.type, "application/imagebytes");
  // A 44-byte header, then two bytes for each pixel: 44 + 2 × 64 × 32 = 4140 bytes.
  ASSERT_EQ(bytes.body.size(), 44u + 2u * 64u * 32u);
  // Reads the i-th 32-bit word of the header: field(4) takes bytes 16 to 19. The copy avoids
  // reading an integer through a pointer that may not be aligned for it.
  auto field = [&](int i) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.body.data() + 4 * i, 4);
    return v;
  };
  EXPECT_EQ(field(0), 1u);   // metadata version
  EXPECT_EQ(field(1), 0u);   // no error
  EXPECT_EQ(field(4), 44u);  // data start
  EXPECT_EQ(field(5), 2u);   // Int32 the image's element type
  EXPECT_EQ(field(6), 8u);   // UInt16 on the wire
  EXPECT_EQ(field(7), 2u);   // rank
  EXPECT_EQ(field(8), 64u);
  EXPECT_EQ(field(9), 32u);
  for (int x = 0; x < 64; ++x) {
    for (int y = 0; y < 32; ++y) {
      std::uint16_t v = 0;
      // The binary form keeps the column order of the JSON, so y moves fastest. Pixel x = 1, y = 0
      // is element 32 and starts at byte 44 + 64 = 108.
      std::memcpy(&v, bytes.body.data() + 44 + 2 * (x * 32 + y), 2);
      ASSERT_EQ(v, json["Value"][x][y].get<int>()) << x << "," << y;
    }
  }
}

// Clients that send nonsense, too much, or go away in the middle of a full
// frame cost their own connections only.
TEST_F(AlpacaTest, ClientsThatMisbehaveCostOnlyTheirConnections) {
  Connect(0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=0.01&Light=true")), 0);
  ASSERT_TRUE(Until(0, "imageready", true));
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server_->port());
  // Each call has a context and a socket of its own, so one broken connection cannot affect the
  // next. Write errors are ignored because the server may close its side while bytes are still
  // being sent.
  auto send = [&](const std::string& bytes) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(at);
    beast::error_code ignored;
    asio::write(socket, asio::buffer(bytes), ignored);
    socket.close(ignored);  // gone before the answer
  };
  for (int i = 0; i < 4; ++i) {
    send("GET /api/v1/camera/0/imagearray HTTP/1.1\r\nHost: x\r\n\r\n");
    send(
        "GET /api/v1/camera/0/imagearray HTTP/1.1\r\nHost: x\r\nAccept: "
        "application/imagebytes\r\n\r\n");
  }
  // Bytes that never form a request line.
  send(std::string(4096, '\x01'));
  // Announces 99,999,999 bytes of body, sends 2,097,152 and closes.
  send("PUT /api/v1/camera/0/numx HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n" +
       std::string(1 << 21, 'a'));
  // A single request line with a target of 100,000 characters.
  send("GET /" + std::string(100000, 'x') + " HTTP/1.1\r\n\r\n");
  const Response image = Get("/api/v1/camera/0/imagearray", true);
  // The full frame at two bytes a pixel: 44 + 2 × 1530 × 1020 = 3,121,244 bytes.
  EXPECT_EQ(image.body.size(), 44u + 2u * 1530u * 1020u);
}

// Every member a connected camera answers, with the type its value has.
TEST_F(AlpacaTest, EveryMemberAnswersWithItsType) {
  Connect(0);
  using T = nlohmann::json::value_t;
  // The JSON parser gives a non-negative whole number the unsigned type and a negative one the
  // signed type, so integer members allow both. Members listed as float must be written with a
  // decimal point or an exponent even when the value is whole: 1.0 passes, 1 does not.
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
  // The table leaves out members that this camera answers with an error, since every entry must
  // come back with ErrorNumber 0.
  for (const auto& [member, types] : members) {
    const Response r = Get("/api/v1/camera/0/" + member);
    ASSERT_EQ(r.status, 200) << member;
    const nlohmann::json j = r.Json();
    EXPECT_EQ(j["ErrorNumber"], 0) << member;
    EXPECT_NE(std::find(types.begin(), types.end(), j["Value"].type()), types.end()) << member;
  }
  EXPECT_GT(Value("/api/v1/camera/0/exposuremax").get<double>(),
            Value("/api/v1/camera/0/exposuremin").get<double>());
  EXPECT_EQ(Value("/api/v1/camera/0/exposureresolution"), 0.01);
  // Interface 4's Connect and Disconnect go on behind the answer, Connecting
  // true until they are done.
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/disconnect", "")), 0);
  // The disconnect is answered before it is finished, so connected is read only once connecting
  // has fallen back to false.
  ASSERT_TRUE(Until(0, "connecting", false));
  EXPECT_EQ(Value("/api/v1/camera/0/connected"), false);
  EXPECT_EQ(ErrorOf(Get("/api/v1/camera/0/numx")), kNotConnected);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/connect", "")), 0);
  ASSERT_TRUE(Until(0, "connecting", false));
  EXPECT_EQ(Value("/api/v1/camera/0/connected"), true);
  // A camera that cannot be opened: the failure is told.
  StartServer(sim::kKindCorvaB);
  // The new server is pointed at a port that is not there before anything connects.
  hardware_->Configure([] {
    Settings s;
    s.port = "/dev/parport-none";
    return s;
  }());
  // The command itself succeeds, because the opening runs after the answer. The failure can
  // therefore only be told by a later call, whose message has to name the port.
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/connect", "")), 0);
  ASSERT_TRUE(Until(0, "connecting", false));
  const Response refused = Get("/api/v1/camera/0/numx");
  EXPECT_EQ(ErrorOf(refused), kNotConnected);
  EXPECT_NE(refused.Json()["ErrorMessage"].get<std::string>().find("parport-none"),
            std::string::npos)
      << refused.body;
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
  // Camera 1 has a single mode, so 0 is its only index and 1 is already out of range.
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/1/readoutmode", "ReadoutMode=1")), kInvalidValue);
  // 63000 × 2.62 = 165,060. The figure follows mode and binning, as the last check of this test
  // shows.
  EXPECT_NEAR(Value("/api/v1/camera/0/fullwellcapacity").get<double>(), 63000 * 2.62, 1);

  // Rows binned freely: 2 across by 5 rows.
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/readoutmode", "ReadoutMode=1")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/binx", "BinX=2")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/biny", "BinY=5")), 0);
  EXPECT_EQ(Value("/api/v1/camera/0/binx"), 2);
  // The full chip at this binning: 1530 / 2 = 765 columns and 1020 / 5 = 204 rows.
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
  // Setting BinY is accepted and moves BinX along with it. Like a subframe, the pair is judged
  // only when an exposure starts.
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/biny", "BinY=5")), 0);
  EXPECT_EQ(Value("/api/v1/camera/0/binx"), 5);
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=0.05&Light=true")),
            kInvalidValue);

  // Lines added after digitising reach the whole 16 bits.
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/readoutmode", "ReadoutMode=2")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/binx", "BinX=2")), 0);
  // 65534 × 2.62 = 171,699.08, above the 165,060 read at the beginning.
  EXPECT_NEAR(Value("/api/v1/camera/0/fullwellcapacity").get<double>(), 65534 * 2.62, 1);
}

// The single-CCD cameras mark saturation below 16 bits.
TEST_F(AlpacaTest, MaxAduIsTheModesSaturationMark) {
  StartServer(sim::kKindCorvaP);
  Connect(0);
  EXPECT_EQ(Value("/api/v1/camera/0/maxadu"), 4095);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/binx", "BinX=3")), 0);
  // Three times 4096, less one: 12,287. Unbinned it is 4096 − 1 = 4095.
  EXPECT_EQ(Value("/api/v1/camera/0/maxadu"), 12287);
  EXPECT_EQ(Value("/api/v1/camera/0/canasymmetricbin"), false);
}

// Through an exposure the state goes exposing, reading, idle, and the
// percentage never falls.
TEST_F(AlpacaTest, StateAndPercentFollowTheExposure) {
  Connect(0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=0.6&Light=true")), 0);
  int percent = 0;
  std::vector<int> states;
  // Bounded on the wall clock: a slow build reads out slowly.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const nlohmann::json all = Value("/api/v1/camera/0/devicestate");
    // If the answer held no CameraState, the −1 would be recorded and fail the check on the states
    // below.
    int state = -1;
    for (const auto& item : all) {
      if (item["Name"] == "CameraState") state = item["Value"].get<int>();
      if (item["Name"] == "PercentCompleted") {
        // percent holds the last value seen, so a fall shows at the poll where it happens.
        EXPECT_GE(item["Value"].get<int>(), percent);
        percent = item["Value"].get<int>();
      }
    }
    // Only changes are recorded: polls of 2, 2, 3, 3, 0 leave 2, 3, 0.
    if (states.empty() || states.back() != state) states.push_back(state);
    if (state == 0) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(states.empty());
  // The first and last states are fixed, but reading out, state 3, is allowed and not demanded,
  // since a short readout can fall between two polls. If the deadline ran out, the last state
  // would not be 0.
  EXPECT_EQ(states.front(), 2);
  EXPECT_EQ(states.back(), 0);
  for (const int state : states) EXPECT_TRUE(state == 0 || state == 2 || state == 3) << state;
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(Value("/api/v1/camera/0/imageready"), true);
  const std::string start = Value("/api/v1/camera/0/lastexposurestarttime").get<std::string>();
  // The whole string has to match, so a time zone suffix fails. Fractions of a second are
  // optional.
  EXPECT_TRUE(std::regex_match(start, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?)")))
      << start;
}

// Both exposures are set to 60 s, far longer than the test waits, so each can end only through the
// command under test. Abort leads to idle without an image, stop to an image of the light gathered
// so far.
TEST_F(AlpacaTest, AbortDiscardsAndStopKeeps) {
  Connect(0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=60&Light=true")), 0);
  // The abort has to meet a running exposure, so the test waits for state 2 first.
  ASSERT_TRUE(Until(0, "camerastate", 2));
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/abortexposure", "")), 0);
  EXPECT_TRUE(Until(0, "camerastate", 0));
  EXPECT_EQ(Value("/api/v1/camera/0/imageready"), false);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=60&Light=true")), 0);
  // Lets the exposure gather for a while before it is stopped.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/stopexposure", "")), 0);
  ASSERT_TRUE(Until(0, "imageready", true));
  // The duration reported is the time really exposed, not the 60 s asked for.
  EXPECT_LT(Value("/api/v1/camera/0/lastexposureduration").get<double>(), 60);
}

// The simulated camera, opened as the server would, with its head in view.
class WatchedCamera final : public OpenCamera {
 public:
  explicit WatchedCamera(std::unique_ptr<CameraConnection> c) : connection_(std::move(c)) {}
  Camera& camera() override { return connection_->camera(); }
  // Needs a connection to a simulated camera, and the reference lasts only as long as this object.
  sim::CameraHead& head() { return connection_->simulated()->head(); }

 private:
  std::unique_ptr<CameraConnection> connection_;
};

// Each direction closes its relay of the configured map, and IsPulseGuiding
// is true for as long as the camera holds it closed.
TEST_F(AlpacaTest, APulseGuidesEachWayUntilItHasEnded) {
  Settings settings;
  settings.kind = "corva-b";
  // Every direction maps to a relay with a different number, so code that took the direction
  // itself for the relay would fail in all four rounds.
  settings.relays.relay = {3, 2, 1, 0};  // north, south, east, west
  WatchedCamera* watched = nullptr;
  // The opener runs when a client connects, so watched stays null until then. On failure it
  // returns null and leaves the reason in error.
  StartServer(settings, [&](const Settings&, std::string& error) -> std::unique_ptr<OpenCamera> {
    ConnectionOptions where;
    where.simulated = sim::BenchCameraOptions::Of(sim::kKindCorvaB);
    where.simulated.paced = true;
    OpenedConnection opened = corva::Connect(where);
    if (!opened.connection) {
      error = opened.error;
      return nullptr;
    }
    auto camera = std::make_unique<WatchedCamera>(std::move(opened.connection));
    // The plain pointer is taken before ownership passes to the server. It is good only while the
    // server keeps the camera open.
    watched = camera.get();
    return camera;
  });
  Connect(1);
  ASSERT_NE(watched, nullptr);
  // Copies the four relay states under the lock, which is let go on return, so the comparisons and
  // the waiting happen without it.
  auto relaysOn = [&] {
    const DriverLock turn;  // the head is the server threads' as well
    std::array<bool, 4> on{};
    for (int r = 0; r < 4; ++r) on[static_cast<std::size_t>(r)] = watched->head().RelayOn(r);
    return on;
  };
  for (int direction = 0; direction < 4; ++direction) {
    SCOPED_TRACE("direction " + std::to_string(direction));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(ErrorOf(Put("/api/v1/camera/1/pulseguide",
                          "Direction=" + std::to_string(direction) + "&Duration=300")),
              0);
    EXPECT_EQ(Value("/api/v1/camera/1/ispulseguiding"), true);
    // Exactly one relay may be closed. Direction 0 looks up relay 3, so the expected states are
    // off, off, off, on.
    std::array<bool, 4> expected{};
    expected[static_cast<std::size_t>(settings.relays.relay[static_cast<std::size_t>(direction)])] =
        true;
    EXPECT_EQ(relaysOn(), expected);
    ASSERT_TRUE(Until(1, "ispulseguiding", false));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The pulse is 300 ms long. The lower bound leaves 10 ms for timing, while the upper one is
    // wide because the end is noticed only by polling over HTTP.
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 2.0);
    // The relay has to be open again once the pulse is reported as over.
    EXPECT_EQ(relaysOn(), (std::array<bool, 4>{}));
  }
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/1/pulseguide", "Direction=0&Duration=-5")), kInvalidValue);
}

// The long exposure starts first and the short one runs wholly inside it. A server that handled
// the two CCDs one after the other would hold the second back until the first was done.
TEST_F(AlpacaTest, TheTrackingCcdExposesWhileTheImagingCcdIntegrates) {
  Connect(0);
  Connect(1);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/startexposure", "Duration=2&Light=true")), 0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/1/startexposure", "Duration=0.2&Light=true")), 0);
  ASSERT_TRUE(Until(1, "imageready", true));
  // About 0.2 s of the 2 s have passed, so state 2, exposing, is expected here.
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
  StartServer(sim::kKindCorvaB, "linear 60 -0.03");
  Connect(0);
  Connect(1);
  EXPECT_EQ(Value("/api/v1/camera/0/cansetccdtemperature"), true);
  EXPECT_EQ(Value("/api/v1/camera/1/cansetccdtemperature"), false) << "one cooler, on camera 0";
  // −300 °C lies below absolute zero. The refusal comes at once, when the value is set.
  EXPECT_EQ(ErrorOf(Put("/api/v1/camera/0/setccdtemperature", "SetCCDTemperature=-300")),
            kInvalidValue);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/setccdtemperature", "SetCCDTemperature=-5")), 0);
  EXPECT_EQ(Value("/api/v1/camera/0/setccdtemperature"), -5.0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/cooleron", "CoolerOn=true")), 0);
  // Polled, since the cooler's state need not have changed by the time the command is answered.
  EXPECT_TRUE(Until(0, "cooleron", true));
  const double ccd = Value("/api/v1/camera/0/ccdtemperature").get<double>();
  const double heatSink = Value("/api/v1/camera/0/heatsinktemperature").get<double>();
  EXPECT_TRUE(std::isfinite(ccd) && std::isfinite(heatSink));
  EXPECT_GE(Value("/api/v1/camera/0/coolerpower").get<double>(), 0.0);
  ASSERT_EQ(ErrorOf(Put("/api/v1/camera/0/cooleron", "CoolerOn=false")), 0);
  EXPECT_TRUE(Until(0, "cooleron", false));
}

// The mark is 20 characters long, so if it is found at 100 the value starts at 120 and runs up to
// the next quote. A page without the mark gives an empty string, which fails the length check in
// the test.
std::string TokenOf(const std::string& page) {
  const std::string mark = "name=\"token\" value=\"";
  const std::size_t at = page.find(mark);
  if (at == std::string::npos) return {};
  return page.substr(at + mark.size(), page.find('"', at + mark.size()) - at - mark.size());
}

// A file that cannot be opened reads as empty, which is enough for its one use, the message of a
// failed check.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The setup pages save what their forms post back, refuse forms that did not
// come from them, and apply the calibration at once.
TEST_F(AlpacaTest, TheSetupPagesSaveTheirFormsAndNoOthers) {
  // Starts with no settings on disk, folder included, so that a file found later can only come
  // from a form that was accepted.
  std::filesystem::remove_all(std::filesystem::path(settingsPath_).parent_path());
  const Response index = Get("/setup");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.type, "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("/setup/v1/camera/1/setup"), std::string::npos);
  EXPECT_EQ(Get("/setup/v1/camera/2/setup").status, 404);
  const std::string page = Get("/setup/v1/camera/0/setup").body;
  const std::string token = TokenOf(page);
  ASSERT_EQ(token.size(), 32u);
  // Both pages carry the same token, so one read of it serves every form in this test.
  EXPECT_EQ(TokenOf(index.body), token);

  std::map<std::string, std::string> fields = {{"connection", "simulated"}, {"kind", "corva-a"},
                                               {"calibration", "linear"},   {"offset", "60"},
                                               {"slope", "-0.03"},          {"relay-north", "1"},
                                               {"relay-south", "0"},        {"relay-east", "2"},
                                               {"relay-west", "3"},         {"shutter-light", "1"},
                                               {"shutter-dark", "2"},       {"shutter-bias", "3"},
                                               {"shutter-flat", "0"}};
  // Joins the pairs as name=value with & between them, in the map's sorted order. Nothing is
  // percent-encoded, so values must avoid characters with a meaning in a form, such as & or +.
  auto formOf = [](const std::map<std::string, std::string>& f) {
    std::string body;
    for (const auto& [name, value] : f) body += (body.empty() ? "" : "&") + name + "=" + value;
    return body;
  };
  // Built before the token joins the fields, so this copy is the form without one.
  const std::string form = formOf(fields);
  EXPECT_EQ(Post("/setup/v1/camera/0/setup", form).status, 403) << "no token";
  EXPECT_EQ(Post("/setup/v1/camera/0/setup", form + "&token=0123").status, 403);
  // The refused forms must leave no trace on disk.
  EXPECT_FALSE(std::filesystem::exists(settingsPath_));
  fields["token"] = token;
  struct Refused {
    std::map<std::string, std::string> change;
    std::string why;
  };
  for (const Refused& r : std::vector<Refused>{
           {{{"relay-north", "0"}}, "relay"},  // two directions on relay 0
           {{{"connection", "port"}, {"port", "/etc/passwd"}}, "parport"},
           {{{"slope", "warm"}}, "slope"},
       }) {
    // Each case changes a fresh copy of the valid form, so exactly one thing is wrong at a time.
    std::map<std::string, std::string> f = fields;
    for (const auto& [name, value] : r.change) f[name] = value;
    const Response bad = Post("/setup/v1/camera/0/setup", formOf(f));
    EXPECT_EQ(bad.status, 400) << r.why;
    // A form with bad values gets the page back with the error shown on it, unlike the 403 for a
    // missing or wrong token.
    EXPECT_NE(bad.body.find("class=\"error\""), std::string::npos) << r.why;
    EXPECT_NE(bad.body.find(r.why), std::string::npos) << r.why;
  }
  EXPECT_FALSE(std::filesystem::exists(settingsPath_));

  const Response saved = Post("/setup/v1/camera/0/setup", formOf(fields));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(saved.body.find("id=\"saved\""), std::string::npos);
  Settings read;
  ASSERT_EQ(ReadSettings(settingsPath_, true, read), "") << FileText(settingsPath_);
  EXPECT_EQ(read.kind, "corva-a");
  // Three fields of the form, the kind of calibration, the offset and the slope, end up as one
  // line of the settings.
  EXPECT_EQ(read.calibration, "linear 60 -0.03");
  // The order is north, south, east, west, and for the shutter codes below light, dark, bias,
  // flat.
  EXPECT_EQ(read.relays.relay, (std::array<int, 4>{1, 0, 2, 3}));
  EXPECT_EQ(read.shutter.code, (std::array<int, 4>{1, 2, 3, 0}));
  // The camera's form has no listen field, so the address must come through its save with its
  // usual value.
  EXPECT_EQ(read.listen, "127.0.0.1:11111");
  // The camera opens as saved: a Corva-A, its cooling in degrees C, its relays.
  Connect(0);
  EXPECT_EQ(Value("/api/v1/camera/0/cameraxsize"), 765);
  EXPECT_EQ(Value("/api/v1/camera/0/cansetccdtemperature"), true);
  EXPECT_EQ(hardware_->camera()->relayMap().relay, read.relays.relay);
  EXPECT_EQ(hardware_->camera()->shutterRule().code, read.shutter.code);

  // The server's page keeps the camera's settings.
  const Response listen = Post("/setup", "listen=0.0.0.0:11112&token=" + token);
  ASSERT_EQ(listen.status, 200);
  ASSERT_EQ(ReadSettings(settingsPath_, true, read), "");
  EXPECT_EQ(read.listen, "0.0.0.0:11112");
  EXPECT_EQ(read.kind, "corva-a");
  EXPECT_EQ(Post("/setup", "listen=$(reboot):1&token=" + token).status, 400);
}

}  // namespace
}  // namespace corva::alpaca
