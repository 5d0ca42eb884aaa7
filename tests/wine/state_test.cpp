// What the entry function leaves in the driver state, seen through the probe
// DLL: the hardware DLL's code with the driver state exported as well.
#include <gtest/gtest.h>

#include "driver_state.h"
#include "wine_test.h"

namespace corva::wine {
namespace {

// What a thread finds saved when its own code begins.
struct Observation {
  const DriverState* state;
  DWORD savedClass;
  int savedPriority;
};

DWORD WINAPI Observe(void* context) {
  auto* observation = static_cast<Observation*>(context);
  observation->savedClass = observation->state->process.savedPriorityClass;
  observation->savedPriority = observation->state->process.savedThreadPriority;
  // Its end saves again, with what it has then.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
  return 0;
}

class EntryFunctionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(driver.module(), nullptr) << TestOptions().probe;
    state = reinterpret_cast<const DriverState*>(
        reinterpret_cast<void*>(driver.ByName("corvaDriverState")));
    ASSERT_NE(state, nullptr);
  }
  void TearDown() override {
    SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  }

  // Loaded after the test's own priority changes in the constructor's
  // initialisers, before any thread of the test starts.
  const DWORD classAtLoad = (SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS),
                             GetPriorityClass(GetCurrentProcess()));
  const int threadPriorityAtLoad =
      (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL),
       GetThreadPriority(GetCurrentThread()));
  Driver driver{TestOptions().probe};
  const DriverState* state = nullptr;
};

TEST_F(EntryFunctionTest, AttachSavesThePseudoHandlesAndThePriorityOfTheLoader) {
  ASSERT_EQ(classAtLoad, static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
  ASSERT_EQ(threadPriorityAtLoad, THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(state->process.processHandle, GetCurrentProcess());
  EXPECT_EQ(state->process.threadHandle, GetCurrentThread());
  EXPECT_EQ(state->process.savedPriorityClass, classAtLoad);
  EXPECT_EQ(state->process.savedThreadPriority, threadPriorityAtLoad);
  EXPECT_NE(state->process.mutexHandle, nullptr);
  EXPECT_NE(state->process.mappingHandle, nullptr);
  ASSERT_NE(state->process.attachCount, nullptr);
  EXPECT_EQ(*state->process.attachCount, 1);
  EXPECT_EQ(SharedCount(), 1);
}

TEST_F(EntryFunctionTest, ThreadStartAndEndOverwriteTheSavedPriority) {
  ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), ABOVE_NORMAL_PRIORITY_CLASS));
  Observation seen{state, 0, 99};
  // Started suspended with a priority of its own: its start, when it runs,
  // saves that priority.
  HANDLE thread = CreateThread(nullptr, 0, Observe, &seen, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL));
  ResumeThread(thread);
  ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
  CloseHandle(thread);

  EXPECT_EQ(seen.savedClass, static_cast<DWORD>(ABOVE_NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(seen.savedPriority, THREAD_PRIORITY_ABOVE_NORMAL);
  EXPECT_EQ(state->process.savedPriorityClass, static_cast<DWORD>(ABOVE_NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(state->process.savedThreadPriority, THREAD_PRIORITY_LOWEST);
  EXPECT_EQ(state->process.threadHandle, GetCurrentThread())
      << "a pseudo-handle for whoever uses it";
}

}  // namespace
}  // namespace corva::wine
