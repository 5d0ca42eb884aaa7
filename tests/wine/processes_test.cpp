// Processes that share the driver: the count of attached processes in the
// named section, the named mutex of the serialising entry points, and loads
// that the kernel objects refuse. Each test starts and ends with no process
// of its own having the DLL loaded.
#include <gtest/gtest.h>

#include <memory>

#include "wine_test.h"

namespace corva::wine {
namespace {

// Long enough for a waiting call to have returned had it not been blocked.
constexpr DWORD kBlockedFor = 300;
constexpr DWORD kPatience = 20000;

class ProcessesTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SharedCount(), -1) << "another process has the driver"; }
  void TearDown() override { EXPECT_EQ(SharedCount(), -1) << "the section outlived its users"; }

  static std::unique_ptr<Driver> Load() {
    auto driver = std::make_unique<Driver>(TestOptions().dll);
    EXPECT_NE(driver->module(), nullptr) << TestOptions().dll;
    return driver;
  }
};

// A helper that holds the mutex from its READY until its RELEASE.
struct MutexHolder {
  NamedEvent ready;
  NamedEvent release;
  Helper helper{{"hold", ready.name(), release.name()}};
  bool Holding() { return ready.WaitFor(kPatience); }
  void Release() { release.Set(); }
};

// A helper that keeps the DLL loaded from its READY until its RELEASE.
struct Attached {
  NamedEvent ready;
  NamedEvent release;
  Helper helper{{"stay", ready.name(), release.name()}};
  bool Loaded() { return ready.WaitFor(kPatience); }
  void Unload() {
    release.Set();
    ASSERT_TRUE(helper.Finished(kPatience));
    EXPECT_EQ(helper.ExitCode(), 0u);
  }
};

TEST_F(ProcessesTest, CountFollowsProcessesThatLoadAndUnload) {
  {
    auto driver = Load();
    EXPECT_EQ(SharedCount(), 1);
    Attached second;
    ASSERT_TRUE(second.Loaded());
    EXPECT_EQ(SharedCount(), 2);
    Attached third;
    ASSERT_TRUE(third.Loaded());
    EXPECT_EQ(SharedCount(), 3);
    second.Unload();
    EXPECT_EQ(SharedCount(), 2);
    third.Unload();
    EXPECT_EQ(SharedCount(), 1);
  }
  // The last one to unload closed its view and its handle: the section is gone.
  EXPECT_EQ(SharedCount(), -1);
}

TEST_F(ProcessesTest, ConcurrentLoadsAndUnloadsLoseNoCount) {
  auto driver = Load();
  std::vector<std::unique_ptr<Helper>> churners;
  for (int i = 0; i < 6; ++i) {
    churners.push_back(std::make_unique<Helper>(std::vector<std::string>{"churn", "150"}));
  }
  for (auto& churner : churners) {
    ASSERT_TRUE(churner->Finished(60000));
    EXPECT_EQ(churner->ExitCode(), 0u);
  }
  EXPECT_EQ(SharedCount(), 1);
}

TEST_F(ProcessesTest, SerialisedCommandWaitsWhileAnotherProcessHoldsTheMutex) {
  auto driver = Load();
  MutexHolder holder;
  ASSERT_TRUE(holder.Holding());
  std::int16_t result = -1;
  {
    Thread caller([&] { result = driver->mutexedCommand(CmdAccept17, nullptr, nullptr); });
    EXPECT_FALSE(caller.Ended(kBlockedFor));
    holder.Release();
    EXPECT_TRUE(caller.Ended(kPatience));
  }
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(holder.helper.Finished(kPatience));
  EXPECT_EQ(holder.helper.ExitCode(), 0u);
}

TEST_F(ProcessesTest, EnteringWithoutWaitFailsWhileAnotherProcessHoldsTheMutex) {
  auto driver = Load();
  {
    MutexHolder holder;
    ASSERT_TRUE(holder.Holding());
    EXPECT_EQ(driver->enterMutex(0), 0);
    EXPECT_EQ(driver->releaseMutex(), 0) << "the failed entry owns nothing";
    Helper third({"try-enter"});
    ASSERT_TRUE(third.Finished(kPatience));
    EXPECT_EQ(third.ExitCode(), 100u);
    holder.Release();
  }
  EXPECT_EQ(driver->enterMutex(0), 1);
  Helper other({"try-enter"});
  ASSERT_TRUE(other.Finished(kPatience));
  EXPECT_EQ(other.ExitCode(), 100u) << "this process owns it now";
  EXPECT_NE(driver->releaseMutex(), 0);
}

TEST_F(ProcessesTest, ThirdProcessWaitsForTheMutexOfTheSecond) {
  auto driver = Load();
  MutexHolder holder;
  ASSERT_TRUE(holder.Holding());
  NamedEvent attached;
  Helper waiter({"mutexed", attached.name()});
  ASSERT_TRUE(attached.WaitFor(kPatience));
  EXPECT_FALSE(waiter.Finished(kBlockedFor));
  EXPECT_EQ(SharedCount(), 3);
  holder.Release();
  ASSERT_TRUE(waiter.Finished(kPatience));
  EXPECT_EQ(waiter.ExitCode(), 0u);
}

TEST_F(ProcessesTest, ProcessAloneNeverWaitsEvenWhileItsOtherThreadHoldsTheMutex) {
  auto driver = Load();
  ASSERT_EQ(SharedCount(), 1);
  NamedEvent entered;
  NamedEvent release;
  std::int16_t camera = -1;
  std::int16_t scope = -1;
  {
    Thread holder([&] {
      driver->enterMutex(INFINITE);
      entered.Set();
      release.WaitFor(kPatience);
      driver->releaseMutex();
    });
    ASSERT_TRUE(entered.WaitFor(kPatience));
    {
      Thread caller([&] {
        camera = driver->mutexedCommand(CmdAccept17, nullptr, nullptr);
        scope = driver->mutexedScopeCommand(ScopeCmdAccept80, nullptr, nullptr);
      });
      EXPECT_TRUE(caller.Ended(kPatience));
      release.Set();
    }
  }
  EXPECT_EQ(camera, 0);
  EXPECT_EQ(scope, 0);
}

// A name of the two that belongs to an object of another type: the load is
// refused and counts nothing; once the name is free again the load works.
class RefusedLoadTest : public ProcessesTest, public testing::WithParamInterface<const char*> {};

TEST_P(RefusedLoadTest, LoadIsRefusedAndCountsNothing) {
  // The section stays open here, so the count can be read throughout.
  HANDLE section =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, kSectionName);
  ASSERT_NE(section, nullptr);
  const bool blockSection = std::string(GetParam()) == kSectionName;
  if (blockSection) {
    CloseHandle(section);
    section = nullptr;
  }
  HANDLE squatter = CreateEventA(nullptr, TRUE, FALSE, GetParam());
  ASSERT_NE(squatter, nullptr);
  EXPECT_EQ(LoadLibraryA(TestOptions().dll.c_str()), nullptr);
  if (!blockSection) {
    EXPECT_EQ(SharedCount(), 0);
  }
  CloseHandle(squatter);
  {
    auto driver = Load();
    EXPECT_EQ(SharedCount(), 1);
  }
  EXPECT_EQ(SharedCount(), blockSection ? -1 : 0);
  if (section != nullptr) {
    CloseHandle(section);
  }
}

INSTANTIATE_TEST_SUITE_P(NameTaken, RefusedLoadTest, testing::Values(kSectionName, kMutexName),
                         [](const testing::TestParamInfo<const char*>& name) {
                           return std::string(name.param) == kSectionName ? "Section" : "Mutex";
                         });

}  // namespace
}  // namespace corva::wine
