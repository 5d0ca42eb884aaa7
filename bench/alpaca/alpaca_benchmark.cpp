// A full 1530 x 1020 frame of the simulated Corva-B through corva-alpaca, to
// a client on loopback: from the moment the client sees ImageReady to the
// last byte of ImageArray in its hands, as ImageBytes and as JSON. The
// server runs in this process on its own threads, the camera paced as the
// program has it (an exposure takes its time, the readout runs ahead of the
// wire). Each image is a 0.01 s exposure; the client polls ImageReady every
// millisecond. Beside the download, "end_to_image" is the time from the end
// of the exposure to the image in hand, which is what the INDI benchmark
// measures for the same frame.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
constexpr double kExposure = 0.01;

class Rig {
 public:
  Rig() {
    corva::alpaca::Settings settings;
    settings.kind = "corva-b";
    hardware_ = std::make_unique<corva::alpaca::Hardware>(settings);
    std::vector<std::unique_ptr<corva::alpaca::CameraDevice>> devices;
    devices.push_back(std::make_unique<corva::alpaca::CameraDevice>(
        *hardware_, 0, corva::Ccd::kImaging, "imaging"));
    corva::alpaca::ServerOptions options;
    options.port = 0;
    options.discovery = false;
    server_ = std::make_unique<corva::alpaca::Server>(options, std::move(devices));
    error_ = server_->Start();
    stream_ = std::make_unique<beast::tcp_stream>(io_);
    if (error_.empty()) {
      stream_->connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                               server_->port()));
      stream_->socket().set_option(asio::ip::tcp::no_delay(true));
      Call(http::verb::put, "/api/v1/camera/0/connected", "Connected=true");
    }
  }
  const std::string& error() const { return error_; }

  // One request on the kept connection; the body of the answer.
  std::string Call(http::verb verb, const std::string& target, const std::string& body = {},
                   bool imageBytes = false) {
    http::request<http::string_body> request(verb, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.keep_alive(true);
    if (imageBytes) request.set(http::field::accept, "application/imagebytes");
    if (verb == http::verb::put) {
      request.set(http::field::content_type, "application/x-www-form-urlencoded");
      request.body() = body;
      request.prepare_payload();
    }
    http::write(*stream_, request);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(*stream_, buffer_, parser);
    return parser.get().body();
  }

  // An exposure; the times from its end to ImageReady seen and to the last
  // byte of the image, in seconds.
  std::pair<double, double> Image(bool imageBytes, std::size_t& bytes) {
    const Clock::time_point start = Clock::now();
    Call(http::verb::put, "/api/v1/camera/0/startexposure", "Duration=0.01&Light=true");
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(kExposure));
    while (Call(http::verb::get, "/api/v1/camera/0/imageready").find("\"Value\":true") ==
           std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const Clock::time_point ready = Clock::now();
    bytes = Call(http::verb::get, "/api/v1/camera/0/imagearray", {}, imageBytes).size();
    const Clock::time_point done = Clock::now();
    return {std::chrono::duration<double>(done - ready).count(),
            std::chrono::duration<double>(done - end).count()};
  }

 private:
  std::unique_ptr<corva::alpaca::Hardware> hardware_;
  std::unique_ptr<corva::alpaca::Server> server_;
  std::string error_;
  asio::io_context io_;
  std::unique_ptr<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void ReadyToLastByte(benchmark::State& state, bool imageBytes) {
  Rig& rig = TheRig();
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  double endToImage = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto [download, whole] = rig.Image(imageBytes, bytes);
    state.SetIterationTime(download);
    endToImage += whole;
  }
  state.counters["end_to_image_ms"] =
      benchmark::Counter(1000 * endToImage / static_cast<double>(state.iterations()));
  state.counters["MB"] = benchmark::Counter(static_cast<double>(bytes) / 1e6);
}

void ImageBytes(benchmark::State& state) { ReadyToLastByte(state, true); }
void Json(benchmark::State& state) { ReadyToLastByte(state, false); }

BENCHMARK(ImageBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(Json)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
