/*
 * Tests the single entry point, DuzUruCommand: which commands it lets through, in what order it
 * makes its checks, and how it keeps a second caller out. The answers follow from the link state,
 * the chosen camera port and the busy word in driverState.camera, which most tests set by hand.
 * Commands 17 and 18 are answered before anything else, then busy is checked, then null records,
 * and only after that is the port touched. The single-threaded tests use a recording machine. The
 * last two use a gate that holds a command inside a port write while other calls arrive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corva/machine.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "recording_machine.h"

namespace corva {
namespace {

using test::RecordingMachine;
using test::UsingMachine;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kCameraPort = 0x378;
constexpr std::uint16_t kRawPort = 0x300;
// One strobe of the select latch: the value, twice with 0x80 set, then the value again.
const Bytes kSelectLatch = {0x61, 0xE1, 0xE1, 0x61};

// Another thread may be inside a command when this is called, so the plain field is read through
// an atomic_ref. An ordinary read would be a data race.
std::uint16_t Busy() { return std::atomic_ref<std::uint16_t>(driverState.camera.busy).load(); }

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : use_(machine_) {}
  void LinkUp() {
    driverState.camera.linkUp = 1;
    driverState.camera.cameraPort = kCameraPort;
    driverState.camera.cameraKind = KindCorvaA;
  }

  // Members are built in order of declaration, so the machine exists before use_ installs it and
  // is destroyed after it.
  RecordingMachine machine_;
  UsingMachine use_;
  // Records big enough for any command; zero requests and ports.
  std::uint8_t parameters_[512] = {};
  std::uint8_t results_[512] = {};
};

TEST_F(DispatcherTest, Commands17And18AnswerAtOnceWhateverTheState) {
  for (const std::int32_t command : {17, 18}) {
    EXPECT_EQ(DuzUruCommand(command, nullptr, nullptr), ResOk);
    // Busy is set by hand to show that these two commands neither look at it nor clear it on their
    // way out.
    driverState.camera.busy = 1;
    EXPECT_EQ(DuzUruCommand(command, nullptr, nullptr), ResOk);
    EXPECT_EQ(driverState.camera.busy, 1);
    driverState.camera.busy = 0;
  }
  LinkUp();
  EXPECT_EQ(DuzUruCommand(17, nullptr, nullptr), ResOk);
  EXPECT_TRUE(machine_.log.empty());
}

TEST_F(DispatcherTest, WithoutALinkOnlyTheCommandsThatNeedNoneGetThrough) {
  for (std::int32_t command = -3; command <= 40; ++command) {
    if (command == 9 || command == 17 || command == 18) {
      continue;
    }
    // The raw port commands in this range do write to the log, so it is emptied for each number to
    // keep the check for silence below meaningful.
    machine_.log.clear();
    const std::int16_t result = DuzUruCommand(command, parameters_, results_);
    SCOPED_TRACE("command " + std::to_string(command));
    if (command == 10 || (command >= 23 && command <= 27)) {
      EXPECT_EQ(result, ResOk);
    } else if (command >= 28) {
      EXPECT_EQ(result, ResBadCommand);
    } else {
      EXPECT_EQ(result, ResNoCamera);
      EXPECT_TRUE(machine_.log.empty());
    }
    EXPECT_EQ(driverState.camera.busy, 0);
  }
  // The ends of the 16-bit range: negative numbers count among those that need a link, while
  // numbers from 28 up are unknown with or without one.
  EXPECT_EQ(DuzUruCommand(-32768, parameters_, results_), ResNoCamera);
  EXPECT_EQ(DuzUruCommand(0x7FFF, parameters_, results_), ResBadCommand);
}

TEST_F(DispatcherTest, LinkCommandIsAttemptedWithoutALink) {
  LinkParams link{2, 0};
  EXPECT_EQ(DuzUruCommand(CmdLink, &link, nullptr), ResNoCamera);
  // The attempt fails, yet the port picked by the number 2 stays in the state. Later commands then
  // strobe the latch there.
  EXPECT_EQ(driverState.camera.cameraPort, 0x378);
  EXPECT_FALSE(machine_.Writes(0x378).empty());
}

TEST_F(DispatcherTest, NumbersWithoutAHandlerAreRefusedAfterTheLatchWrite) {
  LinkUp();
  // With the link up, 0 and negative numbers get past the camera check and end as bad commands.
  // The latch has been strobed by then, and busy must still be released.
  for (const std::int32_t command : {0, -1, 28, 1000, -32768}) {
    machine_.log.clear();
    EXPECT_EQ(DuzUruCommand(command, parameters_, results_), ResBadCommand);
    EXPECT_EQ(machine_.Writes(kCameraPort), kSelectLatch);
    EXPECT_EQ(driverState.camera.busy, 0);
  }
}

TEST_F(DispatcherTest, SelectLatchIsStrobedBeforeEveryCommandButTheLink) {
  LinkUp();
  driverState.camera.cameraControlShadow = 2;
  EXPECT_EQ(DuzUruCommand(CmdIdle, nullptr, nullptr), ResOk);
  EXPECT_EQ(machine_.log.size(), 4u);
  EXPECT_EQ(machine_.Writes(kCameraPort), kSelectLatch);
  // The strobe does not use or change the control shadow, so the 2 set above is still there.
  EXPECT_EQ(driverState.camera.cameraControlShadow, 2);

  // The link writes the latch itself, on the port it chooses.
  machine_.log.clear();
  LinkParams link{3, 0};
  DuzUruCommand(CmdLink, &link, nullptr);
  // Number 3 selects port 0x278. A strobe on the old port would show that the dispatcher wrote the
  // latch before the link could choose.
  EXPECT_TRUE(machine_.Writes(kCameraPort).empty());
  const Bytes writes = machine_.Writes(0x278);
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(Bytes(writes.begin(), writes.begin() + 4), kSelectLatch);
}

TEST_F(DispatcherTest, NoSelectLatchWhileNoCameraPortHasBeenChosen) {
  PortWriteByteParams write{kRawPort, 0x41};
  EXPECT_EQ(DuzUruCommand(CmdPortWriteByte, &write, nullptr), ResOk);
  // A camera port of 0 means none has been chosen, and the strobe must be left out rather than
  // sent to port 0.
  EXPECT_TRUE(machine_.Writes(0).empty());
  EXPECT_EQ(machine_.Writes(kRawPort), (Bytes{0x41, 0xC1, 0x41}));
}

TEST_F(DispatcherTest, RawPortCommandsRunAfterTheLatchWriteOnceAPortIsChosen) {
  driverState.camera.cameraPort = kCameraPort;  // a failed link leaves its port
  PortWriteByteParams write{kRawPort, 0x41};
  EXPECT_EQ(DuzUruCommand(CmdPortWriteByte, &write, nullptr), ResOk);
  EXPECT_EQ(machine_.Writes(kCameraPort), kSelectLatch);
  // Four latch writes and then three to the raw port, so entry 4 is the first that belongs to the
  // command itself.
  ASSERT_EQ(machine_.log.size(), 7u);
  EXPECT_EQ(machine_.log[4].port, kRawPort);
}

struct NullCase {
  std::int32_t command;
  bool parameters;  // passed
  bool results;     // passed
};

TEST_F(DispatcherTest, NullRecordsACommandNeedsAreRefusedBeforeAnything) {
  LinkUp();
  // A command that needs both records appears twice, each time with one of them missing. Commands
  // 15, 17 and 18 are absent because they work with two nulls.
  const NullCase cases[] = {
      {1, false, true},  {2, false, true},  {3, true, false},  {3, false, true},  {4, false, true},
      {5, false, true},  {6, true, false},  {7, false, true},  {8, false, true},  {9, false, true},
      {10, true, false}, {10, false, true}, {11, true, false}, {11, false, true}, {12, true, false},
      {13, false, true}, {14, true, false}, {16, true, false}, {19, true, false}, {19, false, true},
      {20, true, false}, {21, false, true}, {22, false, true}, {23, false, true}, {24, false, true},
      {25, true, false}, {25, false, true}, {26, false, true}, {27, true, false}, {27, false, true},
  };
  for (const NullCase& c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.command));
    EXPECT_EQ(DuzUruCommand(c.command, c.parameters ? parameters_ : nullptr,
                            c.results ? results_ : nullptr),
              ResBadParameter);
    EXPECT_EQ(driverState.camera.busy, 0);
  }
  // The link is up, so an empty log proves that the null check comes before the latch strobe.
  EXPECT_TRUE(machine_.log.empty());
  EXPECT_EQ(DuzUruCommand(CmdIdle, nullptr, nullptr), ResOk);
}

TEST_F(DispatcherTest, BusyRefusesWithoutTouchingAnything) {
  LinkUp();
  driverState.camera.busy = 1;
  EXPECT_EQ(DuzUruCommand(CmdIdle, nullptr, nullptr), ResBusy);
  EXPECT_EQ(DuzUruCommand(CmdDriverInfo, parameters_, results_), ResBusy);
  // 28 has no handler, but busy is checked first, so the caller hears ResBusy and not
  // ResBadCommand.
  EXPECT_EQ(DuzUruCommand(28, nullptr, nullptr), ResBusy);
  // The second caller hears that the driver is busy, whatever its records.
  EXPECT_EQ(DuzUruCommand(CmdDriverInfo, nullptr, nullptr), ResBusy);
  EXPECT_EQ(DuzUruCommand(CmdReadoutLine, parameters_, nullptr), ResBusy);
  EXPECT_EQ(DuzUruCommand(CmdPortReadWord, nullptr, results_), ResBusy);
  EXPECT_EQ(driverState.camera.busy, 1);
  EXPECT_TRUE(machine_.log.empty());
}

TEST_F(DispatcherTest, HandlerFailureStillClearsBusy) {
  LinkUp();  // nothing answers on the port
  EXPECT_EQ(DuzUruCommand(CmdCoolingStatus, nullptr, results_), ResTxTimeout);
  EXPECT_EQ(driverState.camera.busy, 0);
}

TEST_F(DispatcherTest, OnlyTheLow16BitsOfTheCommandCount) {
  // The upper half is dropped and the rest read as signed: 0x00010001 is command 1, 0xFFFF0011 is
  // 17 and 0x0000FFFF is -1. A driver that used all 32 bits would answer ResBadCommand here.
  EXPECT_EQ(DuzUruCommand(0x00010001, parameters_, results_), ResNoCamera);
  EXPECT_EQ(DuzUruCommand(static_cast<std::int32_t>(0xFFFF0011u), nullptr, nullptr), ResOk);
  EXPECT_EQ(DuzUruCommand(0x0000FFFF, parameters_, results_), ResNoCamera);  // -1
  PortWriteByteParams write{kRawPort, 0x41};
  // 0x18 is 24, the byte write to a raw port, which works without a link.
  EXPECT_EQ(DuzUruCommand(0x00050018, &write, nullptr), ResOk);
  EXPECT_EQ(machine_.Writes(kRawPort), (Bytes{0x41, 0xC1, 0x41}));
  LinkUp();
  EXPECT_EQ(DuzUruCommand(0x0001000F, nullptr, nullptr), ResOk);
  EXPECT_EQ(DuzUruCommand(0x0000FFFF, parameters_, results_), ResBadCommand);
}

TEST_F(DispatcherTest, DriverInformationFillsAll68Bytes) {
  DriverInfoParams request{0};
  std::uint8_t info[70];
  std::memset(info, 0xCC, sizeof info);
  ASSERT_EQ(DuzUruCommand(CmdDriverInfo, &request, info), ResOk);
  // Two version bytes, the text with its terminating zero (19 bytes), and zeros up to byte 68. The
  // buffer is two bytes longer so that a write past the end is noticed.
  Bytes expected(68, 0);
  expected[0] = 0x56;
  expected[1] = 0x02;
  const char text[] = "DuzUru Ver 2.56WNT";
  std::memcpy(expected.data() + 2, text, sizeof text);
  EXPECT_EQ(Bytes(info, info + 68), expected);
  EXPECT_EQ(info[68], 0xCC);
  EXPECT_TRUE(machine_.log.empty());
}

TEST_F(DispatcherTest, DriverInformationAcceptsOnlyRequest0) {
  // 0x100 has a low byte of 0, so it catches a check that looks at only one byte of the request.
  for (const int value : {1, -1, 0x100}) {
    DriverInfoParams request{static_cast<std::int16_t>(value)};
    std::uint8_t info[68];
    std::memset(info, 0xCC, sizeof info);
    EXPECT_EQ(DuzUruCommand(CmdDriverInfo, &request, info), ResBadParameter);
    EXPECT_EQ(Bytes(info, info + 68), Bytes(68, 0xCC));
  }
}

// A machine that holds every write to one port until the test lets it go,
// so that a command can be caught while it runs. Safe for several threads.
class GateMachine : public Machine {
 public:
  explicit GateMachine(std::uint16_t port) : port_(port) {}

  void Out(std::uint16_t port, std::uint8_t) override {
    if (port != port_) {
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    // The wait gives up the mutex, so the test can count entries and open the gate meanwhile. The
    // time limit keeps a test that never opens it from hanging.
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
  }
  std::uint8_t In(std::uint16_t) override { return 0xFF; }
  // Time moves on by one with each call, so a driver loop that waits for a deadline still comes to
  // an end.
  std::uint32_t Milliseconds() override { return ++milliseconds_; }

  void AwaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_ > 0; });
  }
  void Open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Entered() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }

 private:
  std::uint16_t port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
  std::atomic<std::uint32_t> milliseconds_{0};
};

TEST(DispatcherBusy, CommandArrivingWhileAnotherRunsIsRefused) {
  GateMachine machine(kRawPort);
  UsingMachine use(machine);
  PortWriteByteParams write{kRawPort, 0x41};
  std::int16_t first = -1;
  std::thread running([&] { first = DuzUruCommand(CmdPortWriteByte, &write, nullptr); });
  // From here on the other thread is known to be inside its first port write, so the busy word
  // must be set and the calls below meet a command in progress.
  machine.AwaitEntered();
  EXPECT_EQ(Busy(), 1);
  DriverInfoParams request{0};
  DriverInfo info;
  EXPECT_EQ(DuzUruCommand(CmdDriverInfo, &request, &info), ResBusy);
  EXPECT_EQ(DuzUruCommand(CmdPortWriteByte, &write, nullptr), ResBusy);
  // Command 18 is answered even now, and the next check shows that it did not release the other
  // command's busy word.
  EXPECT_EQ(DuzUruCommand(CmdAccept18, nullptr, nullptr), ResOk);
  EXPECT_EQ(Busy(), 1);
  machine.Open();
  running.join();
  // The join comes before this read, so the other thread's write to first is complete and visible.
  EXPECT_EQ(first, ResOk);
  EXPECT_EQ(Busy(), 0);
  // Once open, the gate lets later writes pass without waiting. A count of 3 also shows that the
  // refused write reached no port.
  EXPECT_EQ(machine.Entered(), 3);  // the three writes of the one command
}

TEST(DispatcherBusy, OfThreadsCallingAtOnceExactlyOneRuns) {
  constexpr int kThreads = 8;
  GateMachine machine(kRawPort);
  UsingMachine use(machine);
  PortWriteByteParams write{kRawPort, 0x41};
  std::latch start(kThreads);
  std::atomic<int> ok{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // All threads start together from here, to make them compete for the busy word.
      start.arrive_and_wait();
      const std::int16_t result = DuzUruCommand(CmdPortWriteByte, &write, nullptr);
      (result == ResOk ? ok : refused).fetch_add(1);
    });
  }
  // The one that got in finishes once every other has been answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The winner is held at the gate until Open, so the busy word stays set while the other seven
  // are answered. Opening earlier could let a late thread in after the winner and raise ok to 2.
  // The deadline turns a missing refusal into a failed check instead of an endless loop.
  while (refused.load() < kThreads - 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  machine.Open();
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(Busy(), 0);
}

}  // namespace
}  // namespace corva
