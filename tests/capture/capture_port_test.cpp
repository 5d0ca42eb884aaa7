// corva-capture on a parallel port: an image through the parallel-port
// machine and substitute ppdev devices with the bench behind them, and a
// port that cannot be opened, reported with its remedy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "camera.h"
#include "capture.h"
#include "capture_files.h"
#include "corva/sim/bench.h"
#include "corva/sim/bench_camera.h"
#include "corva/sim/ppdev_devices.h"
#include "fits_image.h"
#include "recording_machine.h"

namespace corva::capture {
namespace {

// What a program writes to a stream, kept in memory.
struct Captured {
  // Members are set up in declaration order, so buffer and size get their null and zero before
  // open_memstream, run for file, is given their addresses. With file declared first, those
  // initialisers would overwrite what the stream had stored there.
  Captured() : file(open_memstream(&buffer, &size)) {}
  ~Captured() {
    // Closing can still write to buffer and size, so the memory is freed only afterwards; the
    // stream leaves that to its user.
    std::fclose(file);
    std::free(buffer);
  }
  std::string text() {
    // open_memstream brings buffer and size up to date only on a flush or a close.
    std::fflush(file);
    return std::string(buffer, size);
  }
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* file;
};

TEST(CapturePort, TakesAnImageThroughTheParallelPortAndReleasesIt) {
  sim::Bench bench;
  sim::CameraHead& head = bench.AddCamera(0x378, sim::kKindCorvaB);
  test::UsingMachine fresh(bench);
  sim::PpdevDevices devices(bench);
  devices.Add("/dev/parport0", 0x378);
  ParallelPortSetup setup;
  setup.system = &devices;
  setup.pc = &bench;
  setup.sysfsPorts = setup.procPorts = "/nonexistent";  // no base reported: 0x378

  const std::string fits = test::TempPath("capture_port_test", ".fits");
  Options o;
  o.port = "/dev/parport0";
  o.output = fits;
  o.subframe = Subframe{100, 200, 64, 32};
  o.progress = false;
  Captured out;
  Captured err;
  {
    ConnectionOptions where;
    where.port = o.port;
    where.portAccess = PortAccess::kPpdev;
    where.ppdevSetup = &setup;
    where.portClock = sim::BenchClock(bench, false);
    OpenedConnection opened = OpenConnection(where);
    ASSERT_NE(opened.connection, nullptr) << opened.error;
    EXPECT_EQ(opened.report, "port access: ppdev (one system call per access)");
    std::unique_ptr<CameraConnection> camera = std::move(opened.connection);
    ASSERT_EQ(Capture(o, *camera, out.file, err.file).exitCode, kExitOk) << err.text();
    EXPECT_EQ(camera->PortDiagnostics(), "");
  }
  // Counted after the block, whose end destroys the connection: the claim and the open device have
  // to be gone by then.
  EXPECT_EQ(devices.ClaimedCount(), 0);
  EXPECT_EQ(devices.OpenCount(), 0);
  EXPECT_EQ(devices.Faults(), std::vector<std::string>{});

  FitsFrame written;
  ASSERT_TRUE(ReadFits(fits, {4096, 4096, "a test image"}, written).ok());
  ASSERT_EQ(written.image.width, 64);
  ASSERT_EQ(written.image.height, 32);
  const double noise = head.ReadNoise(0);
  // The strides of 7 and 9 pick 5 lines of 8 pixels, 40 in all. Window pixel (9, 7) is held
  // against the charge at (109, 207) plus the pedestal of 100.
  for (int y = 0; y < 32; y += 7) {
    for (int x = 0; x < 64; x += 9) {
      const double expected = head.LastExposure(0).At(100 + x, 200 + y) + 100;
      EXPECT_LT(std::fabs(written.image.at(x, y) - expected), 6 * noise + 2)
          << "at " << x << "," << y;
    }
  }
  std::remove(fits.c_str());
}

TEST(CapturePort, APortThatCannotBeOpenedIsReportedWithItsRemedy) {
  const std::string fits = test::TempPath("capture_port_test", "_none.fits");
  const char* argv[] = {"corva-capture", "--port", "/dev/corva-no-such-parport", "-o",
                        fits.c_str()};
  Captured out;
  Captured err;
  // The 5 has to match the number of entries in argv.
  EXPECT_EQ(RunCapture(5, argv, out.file, err.file), kExitFailed);
  EXPECT_EQ(err.text(),
            "corva-capture: cannot open the parallel port /dev/corva-no-such-parport: no such "
            "device. Is the ppdev module loaded (sudo modprobe ppdev)? ls /dev/parport* lists the "
            "parallel ports the kernel has found\n");
  // A port that fails to open must not leave an image file behind.
  EXPECT_FALSE(std::ifstream(fits).good());
}

}  // namespace
}  // namespace corva::capture
