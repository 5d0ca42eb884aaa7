// From the end of a 0.01 s exposure to the image in an INDI client's hands,
// for a full 1530 x 1020 frame: indi_corva_ccd on the simulated Corva-B, and
// Debian's indi_simulator_ccd set to the same frame size, side by side in one
// run. Each driver runs under an indiserver of its own on a free loopback
// port; the client asks for the exposure, and the time from the asking plus
// 0.01 s to the blob's arrival is the figure. CameraReadout gives our
// driver's share that is the camera's own: the same frame read through the
// camera layer in this process.
//
// The servers are stopped when the program ends, on every path that returns
// from main.
#include <arpa/inet.h>
#include <baseclient.h>
#include <basedevice.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corva/camera.h"
#include "corva/sim/bench_camera.h"
#include "indi_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kExposure = 0.01;
constexpr int kWidth = 1530;
constexpr int kHeight = 1020;

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) close(s);
  return port;
}

// indiserver with one driver, in a process group and a home of its own.
class Server {
 public:
  explicit Server(const std::string& driver) : home_(std::filesystem::temp_directory_path()) {
    home_ /= "corva-indi-bench-" + std::to_string(getpid()) + "-" + std::to_string(FreePort());
    std::filesystem::create_directories(home_);
    port_ = FreePort();
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      setenv("HOME", home_.c_str(), 1);
      const std::string port = std::to_string(port_);
      const std::string socket = (home_ / "indiserver").string();
      // -d 0: the server never drops an image for a client it finds behind.
      execlp("indiserver", "indiserver", "-r", "0", "-d", "0", "-p", port.c_str(), "-u",
             socket.c_str(), driver.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Server() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  int port() const { return port_; }

 private:
  std::filesystem::path home_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A client that connects one camera, sets its frame and takes blobs.
class Client final : public INDI::BaseClient {
 public:
  Client(std::string device, int port) : device_(std::move(device)), port_(port) {
    setServer("127.0.0.1", static_cast<unsigned>(port));
    watchDevice(device_.c_str());
  }

  // Connects to the server (it may still be starting) and the camera.
  bool Open() {
    for (int i = 0; i < 50 && !connectServer(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!isServerConnected()) return false;
    // As interactive clients have it: each request reaches the server whole.
    if (corva::indi_client::NoDelayTo(port_) < 0) return false;
    if (!Wait(10, [&] { return defined_ >= 1; })) return false;
    setBLOBMode(B_ALSO, device_.c_str(), nullptr);
    connectDevice(device_.c_str());
    return Wait(10, [&] { return connected_; });
  }

  bool SetNumbers(const char* property, const std::vector<std::pair<const char*, double>>& v) {
    // Looked up outside the client's lock: the library calls back under its own.
    INDI::Property p;
    for (int i = 0; i < 100 && !(p = getDevice(device_.c_str()).getProperty(property)).isValid();
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!p.isValid()) return false;
    corva::indi_client::NumbersToSend numbers(*p.getNumber());
    for (auto& [element, value] : v) {
      if (!numbers.Set(element, value)) return false;
    }
    sendNewNumber(numbers.Property());
    return true;
  }

  // Exposes and returns the seconds from the end of the exposure to the
  // blob, or a negative number when none came (or the driver refused the
  // request, which it then says in a message of the server's log).
  double Expose() {
    {
      std::lock_guard lock(mutex_);
      blobBytes_ = 0;
      refused_ = false;
    }
    const Clock::time_point asked = Clock::now();
    if (!SetNumbers("CCD_EXPOSURE", {{"CCD_EXPOSURE_VALUE", kExposure}})) return -1;
    if (!Wait(30, [&] { return blobBytes_ > 0 || refused_; }) || refused_) return -1;
    return std::chrono::duration<double>(arrived_ - asked).count() - kExposure;
  }
  std::size_t blobBytes() {
    std::lock_guard lock(mutex_);
    return blobBytes_;
  }

 protected:
  void newProperty(INDI::Property p) override {
    std::lock_guard lock(mutex_);
    if (std::string(p.getName()) == "CONNECTION") ++defined_;
    changed_.notify_all();
  }
  void updateProperty(INDI::Property p) override {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    if (p.getType() == INDI_BLOB && std::string(p.getName()) == "CCD1") {
      arrived_ = now;
      blobBytes_ = static_cast<std::size_t>(p.getBLOB()->at(0)->getBlobLen());
    } else if (std::string(p.getName()) == "CONNECTION") {
      connected_ = p.getState() == IPS_OK;
    } else if (std::string(p.getName()) == "CCD_EXPOSURE" && p.getState() == IPS_ALERT) {
      refused_ = true;
    }
    changed_.notify_all();
  }

 private:
  template <typename F>
  bool Wait(double seconds, F done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), done);
  }

  std::string device_;
  int port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int defined_ = 0;
  bool connected_ = false;
  std::size_t blobBytes_ = 0;
  bool refused_ = false;
  Clock::time_point arrived_{};
};

struct Peer {
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
  bool ok = false;
  std::vector<double> seconds;  // of every timed image
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Peer Start(const std::string& driver, const std::string& device, bool simulator) {
  Peer peer;
  peer.server = std::make_unique<Server>(driver);
  peer.client = std::make_unique<Client>(device, peer.server->port());
  peer.ok = peer.client->Open();
  if (peer.ok && simulator) {
    // The simulator ends its exposures on its polling timer (1 s unless
    // told otherwise): poll at 10 ms so that it is timed on its own work.
    peer.ok = peer.client->SetNumbers("SIMULATOR_SETTINGS",
                                      {{"SIM_XRES", kWidth}, {"SIM_YRES", kHeight}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    peer.ok = peer.ok && peer.client->SetNumbers("POLLING_PERIOD", {{"PERIOD_MS", 10}});
  }
  peer.ok =
      peer.ok && peer.client->SetNumbers(
                     "CCD_FRAME", {{"X", 0}, {"Y", 0}, {"WIDTH", kWidth}, {"HEIGHT", kHeight}});
  return peer;
}

bool anyFailure = false;

void ToBlob(benchmark::State& state, Peer& peer) {
  if (!peer.ok) {
    anyFailure = true;
    state.SkipWithError("the driver did not come up");
    return;
  }
  (void)peer.client->Expose();  // the first frame warms the caches up
  for (auto _ : state) {
    const double seconds = peer.client->Expose();
    if (seconds < 0) {
      anyFailure = true;
      state.SkipWithError("no image arrived");
      return;
    }
    state.SetIterationTime(seconds);
    peer.seconds.push_back(seconds);
  }
  // Two bytes a pixel, a header, and base64 on the way.
  if (peer.client->blobBytes() < 2u * kWidth * kHeight) {
    anyFailure = true;
    state.SkipWithError("the image is smaller than a full frame");
  }
  state.counters["blob_MB"] = static_cast<double>(peer.client->blobBytes()) / 1e6;
}

// The same frame through the camera layer alone, on the bench's virtual
// clock: link once, then expose 0.01 s, end and read out.
std::vector<double> readoutSeconds;

void CameraReadout(benchmark::State& state) {
  auto sim =
      corva::sim::OpenBenchCamera(corva::sim::BenchCameraOptions::Of(corva::sim::kKindCorvaB));
  if (!sim) {
    anyFailure = true;
    state.SkipWithError("no bench camera");
    return;
  }
  corva::Camera& camera = (*sim)->camera();
  corva::ExposureRequest exposure;
  exposure.duration = corva::Seconds(kExposure);
  for (auto _ : state) {
    state.PauseTiming();
    if (camera.StartExposure(corva::Ccd::kImaging, exposure) ||
        camera.WaitForExposure(corva::Ccd::kImaging)) {
      anyFailure = true;
      state.SkipWithError("the exposure failed");
      return;
    }
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    if (camera.EndExposure(corva::Ccd::kImaging)) break;
    corva::Result<corva::Image> image = camera.ReadOut(corva::Ccd::kImaging, {});
    readoutSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!image || image->width != kWidth || image->height != kHeight) {
      anyFailure = true;
      state.SkipWithError("the readout failed");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    Peer ours = Start(CORVA_INDI_DRIVER, "Corva CCD", false);
    Peer simulator = Start("indi_simulator_ccd", "CCD Simulator", true);
    benchmark::RegisterBenchmark("ToBlob/indi_corva_ccd",
                                 [&](benchmark::State& s) { ToBlob(s, ours); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(50);
    benchmark::RegisterBenchmark("ToBlob/indi_simulator_ccd",
                                 [&](benchmark::State& s) { ToBlob(s, simulator); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(50);
    benchmark::RegisterBenchmark("CameraReadout/full_frame", CameraReadout)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Side by side, medians: our whole latency split into the simulated
    // camera's readout (the camera layer's, measured here) and the rest
    // (start, end, FITS, transfer), against the peer's whole latency.
    if (!ours.seconds.empty() && !simulator.seconds.empty() && !readoutSeconds.empty()) {
      const double whole = Median(ours.seconds) * 1e3;
      const double readout = Median(readoutSeconds) * 1e3;
      const double peer = Median(simulator.seconds) * 1e3;
      std::printf("\n%-22s %8s %8s %9s\n", "end of exposure to blob", "whole", "readout",
                  "the rest");
      std::printf("%-22s %5.1f ms %5.1f ms %6.1f ms\n", "indi_corva_ccd", whole, readout,
                  whole - readout);
      std::printf("%-22s %5.1f ms\n", "indi_simulator_ccd", peer);
      std::printf("ours / the peer's: the whole %.2f, the rest %.2f (%zu and %zu images)\n",
                  whole / peer, (whole - readout) / peer, ours.seconds.size(),
                  simulator.seconds.size());
    }
    for (Peer* p : {&ours, &simulator}) {
      p->client->disconnectServer();
    }
  }
  return anyFailure ? 1 : 0;
}
