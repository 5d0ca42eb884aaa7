// Sixteen threads at both dispatchers at once, against the bench. Each
// thread alternates camera commands, which race each other freely, with
// telescope commands, which the threads issue one at a time among
// themselves, as the telescope side asks of its callers. Of the camera
// commands exactly one runs at a time and every other is refused with
// ResBusy before it touches anything; every answer that comes back is whole.
// The ThreadSanitizer build (preset host-tsan) runs this test to catch any
// unguarded access to the driver's state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "corva/machine.h"
#include "corva/sim/bench.h"
#include "corva/sim/camera_head.h"
#include "corva/sim/scope_accessory.h"
#include "corvaa32.h"

namespace corva {
namespace {

constexpr std::uint16_t kCameraBase = 0x378;  // camera link selector 2
constexpr std::uint16_t kScopeBase = 0x3BC;   // telescope link selector 1

// The camera call that the calling thread is in, 0 outside one.
thread_local std::uint32_t cameraCall = 0;

// The bench for several threads: one port access or clock reading at a time,
// and for each access to the camera's port the camera call it came from.
class SharedBench final : public Machine {
 public:
  SharedBench() : accessory(bench.Clock()) {
    bench.AddCamera(kCameraBase, sim::kKindCorvaB);
    bench.Attach(kScopeBase, accessory);
  }

  // Where the threads would otherwise take turns (a machine with few cores),
  // two camera commands might never meet. Once armed, the first camera call
  // to reach the port waits there until another caller has been refused, so
  // every run sees a command arrive while one is running.
  void HoldFirstCameraCall() { held_ = true; }
  void NoteRefusal() {
    {
      const std::lock_guard<std::mutex> hold(holdMutex_);
      ++refusals_;
    }
    refused_.notify_all();
  }

  void Out(std::uint16_t port, std::uint8_t value) override {
    WaitIfHeld();
    const std::lock_guard<std::mutex> hold(mutex_);
    Note(port);
    bench.Out(port, value);
  }
  std::uint8_t In(std::uint16_t port) override {
    WaitIfHeld();
    const std::lock_guard<std::mutex> hold(mutex_);
    Note(port);
    return bench.In(port);
  }
  std::uint32_t Milliseconds() override {
    const std::lock_guard<std::mutex> hold(mutex_);
    return bench.Milliseconds();
  }

  // Read once the threads have ended.
  const std::vector<std::uint32_t>& CameraPortCalls() const { return cameraPortCalls_; }

  sim::Bench bench;
  sim::ScopeAccessory accessory;

 private:
  void WaitIfHeld() {
    if (cameraCall == 0 || !held_.exchange(false)) {
      return;
    }
    // The other fifteen threads keep calling, so a refusal comes at once; the
    // bound only keeps a broken guard from hanging the test.
    std::unique_lock<std::mutex> hold(holdMutex_);
    refused_.wait_for(hold, std::chrono::seconds(10), [this] { return refusals_ > 0; });
  }

  void Note(std::uint16_t port) {
    if (port >= kCameraBase && port <= kCameraBase + 2) {
      cameraPortCalls_.push_back(cameraCall);
    }
  }

  std::mutex mutex_;
  std::vector<std::uint32_t> cameraPortCalls_;
  std::atomic<bool> held_{false};
  std::mutex holdMutex_;
  std::condition_variable refused_;
  int refusals_ = 0;
};

// The records of one call, filled with a pattern that shows whether the
// driver wrote them.
struct Records {
  static constexpr std::uint8_t kUntouched = 0xA5;
  Records() {
    std::memset(parameters, 0, sizeof parameters);
    std::memset(results, kUntouched, sizeof results);
  }
  bool ResultsUntouched() const {
    for (const std::uint8_t b : results) {
      if (b != kUntouched) {
        return false;
      }
    }
    return true;
  }
  alignas(4) std::uint8_t parameters[16];
  alignas(4) std::uint8_t results[sizeof(CcdInfo)];
};

enum CameraOp { kDriverInfo, kImagingInfo, kTrackingInfo, kDump, kCameraOps };

Records CameraRecords(int op) {
  Records r;
  if (op == kTrackingInfo) {
    const CcdInfoParams tracking{1};
    std::memcpy(r.parameters, &tracking, sizeof tracking);
  } else if (op == kDump) {
    const DumpParams oneLine{1, 0, 1};
    std::memcpy(r.parameters, &oneLine, sizeof oneLine);
  }
  return r;
}

std::int32_t CameraCommand(int op) {
  constexpr std::int32_t kCommands[] = {CmdDriverInfo, CmdCcdInfo, CmdCcdInfo, CmdDumpLines};
  return kCommands[op];
}

// What a camera call that ran leaves in its result record.
std::size_t ResultSize(int op) {
  return op == kDriverInfo ? sizeof(DriverInfo) : op == kDump ? 0 : sizeof(CcdInfo);
}

struct CallRecord {
  std::uint32_t call;
  int op;
  std::int16_t result;
  bool whole;  // the result record as a call on its own gives it
};

TEST(Threads, OneCameraCommandAtATimeAndEveryAnswerWhole) {
  SharedBench shared;
  Machine* previous = UseMachine(&shared);

  LinkParams cameraLink{2, 0};
  LinkResult linked{};
  ASSERT_EQ(DuzUruCommand(CmdLink, &cameraLink, &linked), ResOk);
  LinkParams scopeLink{1, 0};
  ASSERT_EQ(OrxDrvCommand(ScopeCmdLink, &scopeLink, nullptr), ResOk);

  // Every answer as a single caller gets it.
  std::vector<Records> expected;
  for (int op = 0; op < kCameraOps; ++op) {
    expected.push_back(CameraRecords(op));
    ASSERT_EQ(DuzUruCommand(CameraCommand(op), expected.back().parameters, expected.back().results),
              ResOk);
  }
  std::uint8_t expectedProbe[2] = {};
  ASSERT_EQ(OrxDrvCommand(ScopeCmdProbe, nullptr, expectedProbe), ResOk);
  DriverInfo expectedScopeInfo{};
  DriverInfoParams request{0};
  ASSERT_EQ(OrxDrvCommand(ScopeCmdDriverInfo, &request, &expectedScopeInfo), ResOk);

  shared.HoldFirstCameraCall();
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  std::atomic<std::uint32_t> nextCall{1};
  std::mutex scopeTurn;  // telescope callers one at a time
  std::latch start(kThreads);
  std::vector<std::vector<CallRecord>> cameraCalls(kThreads);
  std::vector<std::vector<std::int16_t>> scopeResults(kThreads);
  std::atomic<int> tornScope{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const int op = (t + round) % kCameraOps;
        Records r = CameraRecords(op);
        cameraCall = nextCall.fetch_add(1);
        const std::int16_t result = DuzUruCommand(CameraCommand(op), r.parameters, r.results);
        const bool whole =
            result == ResOk ? std::memcmp(r.results, expected[static_cast<std::size_t>(op)].results,
                                          ResultSize(op)) == 0
                            : r.ResultsUntouched();
        if (result == ResBusy) {
          shared.NoteRefusal();
        }
        cameraCalls[static_cast<std::size_t>(t)].push_back({cameraCall, op, result, whole});
        cameraCall = 0;

        const std::lock_guard<std::mutex> turn(scopeTurn);
        std::int16_t scopeResult;
        if (round % 2 == 0) {
          std::uint8_t probe[2] = {};
          scopeResult = OrxDrvCommand(ScopeCmdProbe, nullptr, probe);
          tornScope += scopeResult == ResOk && std::memcmp(probe, expectedProbe, 2) != 0;
        } else {
          DriverInfo info{};
          scopeResult = OrxDrvCommand(ScopeCmdDriverInfo, &request, &info);
          tornScope +=
              scopeResult == ResOk && std::memcmp(&info, &expectedScopeInfo, sizeof info) != 0;
        }
        scopeResults[static_cast<std::size_t>(t)].push_back(scopeResult);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  // Results: only ResOk and ResBusy; refused calls wrote nothing.
  int ran = 0;
  int refused = 0;
  std::set<std::uint32_t> refusedCalls;
  for (const auto& calls : cameraCalls) {
    for (const CallRecord& c : calls) {
      EXPECT_TRUE(c.result == ResOk || c.result == ResBusy)
          << "call " << c.call << " op " << c.op << ": " << c.result;
      EXPECT_TRUE(c.whole) << "call " << c.call << " op " << c.op << ": " << c.result;
      (c.result == ResOk ? ran : refused) += 1;
      if (c.result != ResOk) {
        refusedCalls.insert(c.call);
      }
    }
  }
  EXPECT_EQ(ran + refused, kThreads * kRounds);
  EXPECT_GT(ran, 0);
  EXPECT_GT(refused, 0) << "no two camera commands ever met";
  int scopeRan = 0;
  for (const auto& results : scopeResults) {
    for (const std::int16_t result : results) {
      EXPECT_TRUE(result == ResOk || result == ResBusy) << result;
      scopeRan += result == ResOk;
    }
  }
  EXPECT_GT(scopeRan, 0);
  EXPECT_EQ(tornScope.load(), 0);

  // The camera port saw the calls one after another: the accesses of each
  // call form one unbroken run, no refused call touched it, and no
  // telescope call did.
  std::set<std::uint32_t> finished;
  std::uint32_t current = 0;
  int interleaved = 0;
  int strays = 0;
  for (const std::uint32_t call : shared.CameraPortCalls()) {
    if (call == current) {
      continue;
    }
    if (call == 0 || refusedCalls.count(call) != 0) {
      ++strays;
    }
    finished.insert(current);
    interleaved += finished.count(call) != 0;
    current = call;
  }
  EXPECT_EQ(interleaved, 0);
  EXPECT_EQ(strays, 0);

  // Nothing is left busy: a command afterwards runs as ever.
  Records after;
  EXPECT_EQ(DuzUruCommand(CmdCcdInfo, after.parameters, after.results), ResOk);
  EXPECT_EQ(std::memcmp(after.results, expected[kImagingInfo].results, sizeof(CcdInfo)), 0);
  UseMachine(previous);
}

}  // namespace
}  // namespace corva
