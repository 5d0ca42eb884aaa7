// Host services within one process: the priority bookkeeping and the
// timing-sensitive spans, process attach under names of the test's own, and
// the mutex between the threads of one process. The same objects between
// processes are tested by the process tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "corva/sim/bench.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "entry_points.h"
#include "host_shared.h"
#include "platform.h"
#include "priority.h"
#include "recording_machine.h"
#include "timebase.h"

namespace corva {
namespace {

using platform::GetPriorityClass;
using platform::GetThreadPriority;
using platform::kNormalPriorityClass;
using platform::kRealtimePriorityClass;
using platform::kThreadPriorityNormal;
using platform::kThreadPriorityTimeCritical;

// ---- Priority ----------------------------------------------------------------

class PriorityTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::SetPriorityClass(kNormalPriorityClass);
    platform::SetThreadPriority(kThreadPriorityNormal);
  }
};

TEST_F(PriorityTest, TimerReadRunsRaisedAndLeavesTheProcessAsItFoundIt) {
  test::RecordingMachine machine;
  test::UsingMachine use(machine);
  std::uint32_t classDuringRead = 0;
  std::int32_t threadDuringRead = 0;
  machine.reader = [&](std::uint16_t) -> std::uint8_t {
    classDuringRead = GetPriorityClass();
    threadDuringRead = GetThreadPriority();
    return 0;
  };
  TimerCount();
  EXPECT_EQ(classDuringRead, kRealtimePriorityClass);
  EXPECT_EQ(threadDuringRead, kThreadPriorityTimeCritical);
  EXPECT_EQ(GetPriorityClass(), kNormalPriorityClass);
  EXPECT_EQ(GetThreadPriority(), kThreadPriorityNormal);

  // A span inside a raised span puts back the raised priority, and the outer
  // one the priority it found: here one the application had chosen.
  platform::SetPriorityClass(0x80);
  platform::SetThreadPriority(2);
  const PrioritySnapshot outer = RaisePriority();
  TimerCount();
  EXPECT_EQ(GetPriorityClass(), kRealtimePriorityClass);
  RestorePriority(outer);
  EXPECT_EQ(GetPriorityClass(), 0x80u);
  EXPECT_EQ(GetThreadPriority(), 2);
}

TEST_F(PriorityTest, WaitForTimerReloadsLeavesTheProcessUnraised) {
  test::RecordingMachine machine;
  test::UsingMachine use(machine);
  std::uint8_t low = 0;
  int reads = 0;
  machine.reader = [&](std::uint16_t) -> std::uint8_t {
    // A counter that reloads every few reads: low byte falls, high byte 0.
    return (reads++ % 2 == 0) ? (low = static_cast<std::uint8_t>(low - 0x40)) : 0;
  };
  WaitTimerWraps(3);
  EXPECT_EQ(GetPriorityClass(), kNormalPriorityClass);
  EXPECT_EQ(GetThreadPriority(), kThreadPriorityNormal);
}

// The bench, seen through a machine that notes the priority at every port
// access.
class PriorityWatchingMachine final : public Machine {
 public:
  void Out(std::uint16_t port, std::uint8_t value) override {
    Note();
    bench.Out(port, value);
  }
  std::uint8_t In(std::uint16_t port) override {
    Note();
    return bench.In(port);
  }
  std::uint32_t Milliseconds() override { return bench.Milliseconds(); }

  sim::Bench bench;
  bool sawRaised = false;

 private:
  void Note() {
    sawRaised = sawRaised || GetPriorityClass() == kRealtimePriorityClass ||
                GetThreadPriority() == kThreadPriorityTimeCritical;
  }
};

TEST_F(PriorityTest, LineReadoutRunsRaisedAndLeavesTheProcessUnraised) {
  PriorityWatchingMachine machine;
  machine.bench.AddCamera(0x378, sim::kKindLumio);
  test::UsingMachine use(machine);
  LinkParams link{2, 0};
  ASSERT_EQ(DuzUruCommand(CmdLink, &link, nullptr), ResOk);
  machine.sawRaised = false;
  ReadoutParams line{0, 0, 0, 320};
  std::vector<std::uint16_t> pixels(320);
  ASSERT_EQ(DuzUruCommand(CmdReadoutLine, &line, pixels.data()), ResOk);
  EXPECT_TRUE(machine.sawRaised);
  EXPECT_EQ(GetPriorityClass(), kNormalPriorityClass);
  EXPECT_EQ(GetThreadPriority(), kThreadPriorityNormal);
}

TEST_F(PriorityTest, RaiseFromASecondThreadChangesThatThreadAndTheWholeProcessClass) {
  std::int32_t otherThreadPriority = 0;
  std::uint32_t classSeenThere = 0;
  std::thread other([&] {
    RaisePriority();
    otherThreadPriority = GetThreadPriority();
    classSeenThere = GetPriorityClass();
  });
  other.join();
  EXPECT_EQ(otherThreadPriority, kThreadPriorityTimeCritical);
  EXPECT_EQ(classSeenThere, kRealtimePriorityClass);
  EXPECT_EQ(GetThreadPriority(), kThreadPriorityNormal);  // this thread's is its own
  EXPECT_EQ(GetPriorityClass(), kRealtimePriorityClass);  // the class is the process's
}

TEST_F(PriorityTest, EntryFunctionSavesTheCallersPriorityAndPseudoHandles) {
  platform::SetPriorityClass(0x4000);
  platform::SetThreadPriority(-1);
  SaveCallerPriority();
  EXPECT_EQ(driverState.process.savedPriorityClass, 0x4000u);
  EXPECT_EQ(driverState.process.savedThreadPriority, -1);
  EXPECT_EQ(driverState.process.processHandle, platform::CurrentProcessHandle());
  EXPECT_EQ(driverState.process.threadHandle, platform::CurrentThreadHandle());
  EXPECT_NE(driverState.process.processHandle, driverState.process.threadHandle);
}

// ---- Process attach ----------------------------------------------------------

// Names of this test's own, so that parallel tests and programs that have the
// driver loaded do not meet; removed again at the end.
class AttachTest : public ::testing::Test {
 protected:
  AttachTest() {
    const std::string prefix = "corva-unit-" + std::to_string(getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    section_ = prefix + "-section";
    mutex_ = prefix + "-mutex";
    names = {section_.c_str(), mutex_.c_str()};
  }
  ~AttachTest() override {
    ProcessDetach();
    shm_unlink(("/" + section_).c_str());
    shm_unlink(("/" + mutex_).c_str());
  }

  platform::SharedObjectNames names{};

 private:
  std::string section_;
  std::string mutex_;
};

TEST_F(AttachTest, AttachCountsThisProcessAndFillsTheDriverState) {
  ASSERT_TRUE(ProcessAttach(names));
  EXPECT_EQ(platform::AttachedProcesses(), 1);
  EXPECT_EQ(platform::CountAttachedProcesses(names.section), 1);
  ASSERT_NE(driverState.process.attachCount, nullptr);
  EXPECT_EQ(*driverState.process.attachCount, 1);
  EXPECT_NE(driverState.process.mappingHandle, nullptr);
  EXPECT_NE(driverState.process.mutexHandle, nullptr);
  EXPECT_FALSE(ProcessAttach(names));  // attached already

  ProcessDetach();
  EXPECT_EQ(platform::AttachedProcesses(), 0);
  EXPECT_EQ(platform::CountAttachedProcesses(names.section), 0);
  EXPECT_EQ(driverState.process.attachCount, nullptr);
  EXPECT_EQ(driverState.process.mutexHandle, nullptr);
  ProcessDetach();  // a second detach changes nothing

  ASSERT_TRUE(ProcessAttach(names));  // the objects outlive their users and are found again
  EXPECT_EQ(platform::AttachedProcesses(), 1);
}

// A process that could not be counted cannot know it is alone: its
// serialising calls take the mutex if it has one, and are refused if not.
TEST_F(AttachTest, FailedAttachCountsNothingAndNeverRunsUnserialised) {
  const platform::SharedObjectNames badMutex{names.section, "no/such/name"};
  EXPECT_FALSE(ProcessAttach(badMutex));
  EXPECT_EQ(platform::CountAttachedProcesses(names.section), 0);
  EXPECT_EQ(driverState.process.mutexHandle, nullptr);
  EXPECT_GE(platform::AttachedProcesses(), 2);
  EXPECT_EQ(NRDuzUruEnterMutex(0), 0);
  EXPECT_EQ(NRDuzUruEnterMutex(CORVA_INFINITE), 0);
  EXPECT_EQ(NRMutexedDuzUruCommand(CmdAccept17, nullptr, nullptr), 1000 + ResBusy);
  EXPECT_EQ(NRMutexedOrxDrvCommand(ScopeCmdAccept80, nullptr, nullptr), 1000 + ResBusy);
  ProcessDetach();

  const platform::SharedObjectNames badSection{"", names.mutex};
  EXPECT_FALSE(ProcessAttach(badSection));
  EXPECT_GE(platform::AttachedProcesses(), 2);
  ASSERT_EQ(NRDuzUruEnterMutex(0), 1);  // the mutex itself works
  std::int32_t fromOtherThread = -1;
  std::thread([&] { fromOtherThread = NRDuzUruEnterMutex(0); }).join();
  EXPECT_EQ(fromOtherThread, 0);
  EXPECT_NE(NRDuzUruReleaseMutex(), 0);
  EXPECT_EQ(NRMutexedDuzUruCommand(CmdAccept17, nullptr, nullptr), 0);
  ProcessDetach();
  ASSERT_TRUE(ProcessAttach(names));  // nothing was left attached
}

TEST_F(AttachTest, SectionOfAnotherLayoutIsRefused) {
  ASSERT_TRUE(ProcessAttach(names));
  auto* section = static_cast<platform::host::SharedSection*>(driverState.process.mappingHandle);
  section->layout = 0x12345678;
  ProcessDetach();
  EXPECT_FALSE(ProcessAttach(names));
}

TEST_F(AttachTest, SlotsOfEndedOrReplacedProcessesAreNotCounted) {
  ASSERT_TRUE(ProcessAttach(names));
  auto* section = static_cast<platform::host::SharedSection*>(driverState.process.mappingHandle);
  const auto self = static_cast<std::uint32_t>(getpid());
  const platform::host::ProcessStamp own = platform::host::StampOfProcess(self);
  ASSERT_NE(own >> platform::host::kPidBits, 0u) << "start time unreadable";
  // This pid with another start time stands for a process that ended and
  // whose pid the system gave to this one; pid 0x7FFFFF is no process.
  const platform::host::ProcessStamp replaced =
      own + (std::uint64_t{1} << platform::host::kPidBits);
  section->slotsInUse = 202;
  section->slots[200] = replaced;
  section->slots[201] = platform::host::MakeStamp(0x7FFFFF, 1);
  EXPECT_EQ(platform::CountAttachedProcesses(names.section), 1);  // counts, frees nothing
  EXPECT_EQ(section->slots[200], replaced);
  EXPECT_EQ(platform::AttachedProcesses(), 1);
  EXPECT_EQ(section->slots[200], 0u);  // freed by the count
  EXPECT_EQ(section->slots[201], 0u);
}

// Slots that name live processes (here all the parent of this test) are
// never taken: the table grows past them, as far as there are processes.
TEST_F(AttachTest, TableGrowsWhenEverySlotNamesALiveProcess) {
  using platform::host::SharedSection;
  const int fd =
      shm_open(std::string(1, '/').append(names.section).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, sizeof(SharedSection)), 0);
  void* view = mmap(nullptr, sizeof(SharedSection), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(view, MAP_FAILED);
  auto* section = static_cast<SharedSection*>(view);
  constexpr std::uint32_t kOthers = 1000;
  section->layout = platform::host::kSectionLayout;
  std::fill_n(section->slots, kOthers,
              platform::host::StampOfProcess(static_cast<std::uint32_t>(getppid())));
  section->slotsInUse = kOthers;

  ASSERT_TRUE(ProcessAttach(names));
  // The count as a reader finds it; a serialising call only asks whether
  // this process is alone.
  EXPECT_EQ(platform::CountAttachedProcesses(names.section), kOthers + 1);
  EXPECT_EQ(platform::AttachedProcesses(), 2);
  EXPECT_EQ(section->slotsInUse, kOthers + 1);
  ProcessDetach();
  EXPECT_EQ(platform::CountAttachedProcesses(names.section), kOthers);
  section->slots[7] = 0;  // a free slot is taken before the table grows
  ASSERT_TRUE(ProcessAttach(names));
  EXPECT_EQ(section->slotsInUse, kOthers + 1);
  EXPECT_EQ(section->slots[7],
            platform::host::StampOfProcess(static_cast<std::uint32_t>(getpid())));
  EXPECT_EQ(platform::CountAttachedProcesses(names.section), kOthers);
  ProcessDetach();
  EXPECT_EQ(section->attachCount, static_cast<std::int32_t>(kOthers - 1));  // made afresh
  munmap(view, sizeof(SharedSection));
}

TEST_F(AttachTest, MutexIsRecursiveAndReleasedOnlyByItsOwner) {
  ASSERT_TRUE(ProcessAttach(names));
  EXPECT_EQ(NRDuzUruReleaseMutex(), 0);  // not owned
  EXPECT_EQ(NRDuzUruEnterMutex(0), 1);
  EXPECT_EQ(NRDuzUruEnterMutex(CORVA_INFINITE), 1);
  EXPECT_EQ(NRDuzUruEnterMutex(10), 1);

  std::int32_t fromOtherThread[3] = {};
  std::thread other([&] {
    fromOtherThread[0] = NRDuzUruEnterMutex(0);
    fromOtherThread[1] = NRDuzUruEnterMutex(20);  // a finite wait that runs out
    fromOtherThread[2] = NRDuzUruReleaseMutex();  // not its owner
  });
  other.join();
  EXPECT_EQ(fromOtherThread[0], 0);
  EXPECT_EQ(fromOtherThread[1], 0);
  EXPECT_EQ(fromOtherThread[2], 0);

  EXPECT_NE(NRDuzUruReleaseMutex(), 0);
  EXPECT_NE(NRDuzUruReleaseMutex(), 0);
  EXPECT_NE(NRDuzUruReleaseMutex(), 0);
  EXPECT_EQ(NRDuzUruReleaseMutex(), 0);  // released as often as entered
}

TEST_F(AttachTest, MutexLeftByAnEndedThreadIsAbandonedAndAcquirable) {
  ASSERT_TRUE(ProcessAttach(names));
  std::thread owner([] { ASSERT_EQ(NRDuzUruEnterMutex(CORVA_INFINITE), 1); });
  owner.join();
  EXPECT_EQ(NRDuzUruEnterMutex(0), 1);
  EXPECT_NE(NRDuzUruReleaseMutex(), 0);
  EXPECT_EQ(NRDuzUruReleaseMutex(), 0);
  EXPECT_EQ(NRDuzUruEnterMutex(0), 1);  // usable as ever
  EXPECT_NE(NRDuzUruReleaseMutex(), 0);
}

TEST(UnattachedTest, MutexFunctionsReportAWaitThatFailed) {
  EXPECT_EQ(platform::AttachedProcesses(), 0);
  EXPECT_EQ(NRDuzUruEnterMutex(0), 1);
  EXPECT_EQ(NRDuzUruReleaseMutex(), 0);
  EXPECT_EQ(platform::CountAttachedProcesses("corva-unit-no-such-section"), 0);
}

}  // namespace
}  // namespace corva
