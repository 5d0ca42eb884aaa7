// The nine entry points of the DLL under test, as an application finds them:
// by ordinal and by name, each with its calling convention and its results.
// Nothing here reaches a port, so it runs on the hardware DLL too.
#include <gtest/gtest.h>

#include <cstring>

#include "wine_test.h"

namespace corva::wine {
namespace {

// Each test gets a fresh fixture, whose driver member loads the DLL before SetUp runs. The tests
// then approach the same entry points from three sides: the addresses looked up by ordinal and by
// name, the raw stack and register effects measured by a thunk, and the results of ordinary calls
// through the driver's typed pointers.
class ExportsTest : public testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test calls through pointers of a DLL that
  // did not load.
  void SetUp() override { ASSERT_NE(driver.module(), nullptr) << TestOptions().dll; }
  Driver driver{TestOptions().dll};
};

struct Export {
  int ordinal;
  const char* name;
};

constexpr Export kExports[] = {
    {1, "NRDuzUruGetDllVersion"},  {2, "NRDuzUruCommand"},        {3, "NROrxDrvCommand"},
    {4, "NRMutexedDuzUruCommand"}, {5, "NRMutexedOrxDrvCommand"}, {6, "NRDuzUruEnterMutex"},
    {7, "NRDuzUruReleaseMutex"},   {8, "DuzUruCommand"},          {9, "OrxDrvCommand"},
};

// Comparing addresses ties the two lookups together: swapping two ordinals would fail here
// although each name still resolves.
TEST_F(ExportsTest, EveryOrdinalIsTheEntryPointOfItsName) {
  for (const Export& entry : kExports) {
    SCOPED_TRACE(entry.name);
    const FARPROC byName = driver.ByName(entry.name);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(driver.ByOrdinal(entry.ordinal), byName);
  }
  // One past the last table entry, so an export added at ordinal 10 is noticed.
  EXPECT_EQ(driver.ByOrdinal(10), nullptr);
}

// A stdcall symbol normally ends in its argument bytes, @12 for three 4-byte arguments and @4 for
// one; lookups by plain name rely on these forms being absent.
TEST_F(ExportsTest, NamesCarryNoDecoration) {
  for (const char* name : {"NRDuzUruCommand@12", "_NRDuzUruCommand@12", "_DuzUruCommand",
                           "NRDuzUruEnterMutex@4", "DllMain", "DllMain@12"}) {
    EXPECT_EQ(driver.ByName(name), nullptr) << name;
  }
}

// One call of each entry point through the stack-measuring thunk: what the
// callee removes is its calling convention, the register its result.
struct ConventionCase {
  int ordinal;
  std::uint32_t command;
  // 12 when the callee pops three 4-byte arguments, 0 when the caller cleans up.
  std::uint32_t removedBytes;
  std::uint32_t result;
  // A 16-bit return value leaves the upper half of eax unspecified, so comparing the whole
  // register could fail by chance.
  bool sixteenBits;  // only the low 16 bits of the result are defined
};

class ConventionTest : public ExportsTest, public testing::WithParamInterface<ConventionCase> {};

TEST_P(ConventionTest, CalleeRemovesItsArgumentsExactlyForWindowsApiEntryPoints) {
  const ConventionCase& c = GetParam();
  const MeasuredCall call = CallMeasuringStack(driver.ByOrdinal(c.ordinal), c.command, 0, 0);
  EXPECT_EQ(call.removedBytes, c.removedBytes);
  EXPECT_EQ(c.sixteenBits ? call.eax & 0xFFFF : call.eax, c.result);
}

// Ordinals 6 and 7 are measured in the mutex test instead, since they do not take the three
// command arguments. The exposure cases pass null parameters and expect the no-camera result, so
// they need no hardware.
INSTANTIATE_TEST_SUITE_P(
    NineEntryPoints, ConventionTest,
    testing::Values(ConventionCase{1, 0, 0, 100, true},
                    ConventionCase{2, CmdAccept17, 12, 0, false},
                    ConventionCase{2, CmdStartExposure, 12, 1000 + ResNoCamera, false},
                    ConventionCase{3, ScopeCmdAccept80, 12, 0, false},
                    ConventionCase{3, 1, 12, 1000 + ResNoScope, false},
                    ConventionCase{4, CmdAccept18, 12, 0, true},
                    ConventionCase{4, CmdStartExposure, 12, 1000 + ResNoCamera, true},
                    ConventionCase{5, ScopeCmdAccept81, 12, 0, true},
                    ConventionCase{5, ScopeCmdReset, 12, 1000 + ResNoScope, true},
                    ConventionCase{8, CmdAccept17, 0, 0, true},
                    ConventionCase{8, CmdStartExposure, 0, ResNoCamera, true},
                    ConventionCase{9, ScopeCmdAccept80, 0, 0, true},
                    ConventionCase{9, 1, 0, ResNoScope, true}));

// Ownership is counted per thread: two entries here need two releases, and the third release
// returns 0.
TEST_F(ExportsTest, MutexEntryPointsTakeOneArgumentAndNoneAndNest) {
  const MeasuredCall entered = CallMeasuringStack(driver.ByOrdinal(6), 0, 0, 0);
  EXPECT_EQ(entered.removedBytes, 4u);
  EXPECT_EQ(entered.eax, 1u);  // nobody else holds it
  EXPECT_EQ(driver.enterMutex(INFINITE), 1) << "the owner enters again";
  const MeasuredCall released = CallMeasuringStack(driver.ByOrdinal(7), 0, 0, 0);
  EXPECT_EQ(released.removedBytes, 0u);
  EXPECT_NE(released.eax, 0u);
  EXPECT_NE(driver.releaseMutex(), 0);
  EXPECT_EQ(driver.releaseMutex(), 0) << "released once more than entered";
}

// The same failure is seen with and without the offset: command 28 gives 1000 + ResBadCommand
// through nrCommand but plain ResBadCommand through command.
TEST_F(ExportsTest, WindowsApiFamiliesAddOneThousandToFailures) {
  DriverInfoParams badRequest{1};
  DriverInfo info{};
  EXPECT_EQ(driver.nrCommand(CmdDriverInfo, &badRequest, &info), 1000 + ResBadParameter);
  EXPECT_EQ(driver.nrCommand(28, nullptr, nullptr), 1000 + ResBadCommand);
  EXPECT_EQ(driver.nrCommand(CmdDriverInfo, nullptr, nullptr), 1000 + ResBadParameter);
  EXPECT_EQ(driver.mutexedCommand(28, nullptr, nullptr), 1000 + ResBadCommand);
  EXPECT_EQ(driver.nrScopeCommand(65, nullptr, nullptr), 1000 + ResNoScope);
  EXPECT_EQ(driver.mutexedScopeCommand(65, nullptr, nullptr), 1000 + ResNoScope);
  EXPECT_EQ(driver.command(28, nullptr, nullptr), ResBadCommand);
  EXPECT_EQ(driver.scopeCommand(65, nullptr, nullptr), ResNoScope);
}

TEST_F(ExportsTest, DriverInformationOnBothFamilies) {
  for (const CommandFn command : {driver.command, driver.scopeCommand}) {
    DriverInfoParams request{0};
    DriverInfo info;
    // Filled with non-zero bytes so that the zero finalWord and the end of the name must come from
    // the DLL.
    std::memset(&info, 0xA5, sizeof info);
    // Each family has its own number for this request, chosen by which function pointer the loop
    // holds.
    const std::int32_t number =
        command == driver.command ? std::int32_t{CmdDriverInfo} : std::int32_t{ScopeCmdDriverInfo};
    ASSERT_EQ(command(number, &request, &info), ResOk);
    EXPECT_EQ(info.version, 0x0256);
    EXPECT_STREQ(info.name, "DuzUru Ver 2.56WNT");
    EXPECT_EQ(info.finalWord, 0);
  }
}

TEST_F(ExportsTest, VersionNeedsNoCamera) { EXPECT_EQ(driver.version(), 100); }

TEST(Unloading, EveryLoadAttachesAndEveryFreeDetaches) {
  ExpectEveryLoadAttachesAndEveryFreeDetaches(
      TestOptions().dll, [](Driver& driver) { EXPECT_EQ(driver.version(), 100); });
}

}  // namespace
}  // namespace corva::wine
