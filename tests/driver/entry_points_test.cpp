// The nine entry points: the version, the 1000 offset of the NR family (32-bit
// with sign extension, 16-bit in the serialising wrappers), the low 16 bits of
// the command number, and when the serialising wrappers take the mutex.
#include "entry_points.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "corvaa32.h"
#include "driver_state.h"
#include "platform.h"
#include "recording_machine.h"

namespace corva {
namespace {

TEST(EntryPoints, DllVersionIs100WithoutACamera) {
  test::RecordingMachine machine;
  test::UsingMachine use(machine);
  EXPECT_EQ(NRDuzUruGetDllVersion(), 100);
  EXPECT_TRUE(machine.log.empty());
}

struct OffsetCase {
  std::int16_t code;
  std::int32_t nr;    // NRDuzUruCommand, NROrxDrvCommand
  std::int16_t nr16;  // the serialising wrappers
};

class NrOffsetTest : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(NrOffsetTest, NonzeroCodesAreRaisedBy1000) {
  const OffsetCase c = GetParam();
  EXPECT_EQ(WithNrOffset(c.code), c.nr);
  EXPECT_EQ(WithNrOffset16(static_cast<std::uint16_t>(c.code)), c.nr16);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, NrOffsetTest,
    ::testing::Values(OffsetCase{ResOk, 0, 0}, OffsetCase{ResNoCamera, 1001, 1001},
                      OffsetCase{ResBusy, 1022, 1022}, OffsetCase{ResAuxMismatch, 1024, 1024},
                      // widened with its sign before the offset; wrapped in 16 bits
                      OffsetCase{-1, 999, 999}, OffsetCase{-1000, 0, 0},
                      OffsetCase{32767, 33767, static_cast<std::int16_t>(33767 - 65536)}));

// The camera and the telescope family, each through its three command entry
// points, on commands whose codes need no device.
using CommandEntry = std::int32_t (*)(std::int32_t, void*, void*);

struct CommandCase {
  const char* name;
  CommandEntry entry;
  std::int32_t command;
  std::int16_t request;  // the record's first word; -1 for no record
  std::int32_t expected;
};

std::int32_t Plain(std::int32_t c, void* p, void* r) { return DuzUruCommand(c, p, r); }
std::int32_t Nr(std::int32_t c, void* p, void* r) { return NRDuzUruCommand(c, p, r); }
std::int32_t Mutexed(std::int32_t c, void* p, void* r) {
  return static_cast<std::uint16_t>(NRMutexedDuzUruCommand(c, p, r));
}
std::int32_t ScopePlain(std::int32_t c, void* p, void* r) { return OrxDrvCommand(c, p, r); }
std::int32_t ScopeNr(std::int32_t c, void* p, void* r) { return NROrxDrvCommand(c, p, r); }
std::int32_t ScopeMutexed(std::int32_t c, void* p, void* r) {
  return static_cast<std::uint16_t>(NRMutexedOrxDrvCommand(c, p, r));
}

class CommandEntryTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandEntryTest, ReturnsTheDispatchersCodeWithTheFamilysOffset) {
  test::RecordingMachine machine;
  test::UsingMachine use(machine);
  const CommandCase c = GetParam();
  DriverInfoParams params{c.request};
  DriverInfo info{};
  EXPECT_EQ(c.entry(c.command, c.request < 0 ? nullptr : &params, &info), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandEntryTest,
    ::testing::Values(
        CommandCase{"Accept17", Plain, CmdAccept17, -1, ResOk},
        CommandCase{"NrAccept17", Nr, CmdAccept17, -1, 0},
        CommandCase{"MutexedAccept17", Mutexed, CmdAccept17, -1, 0},
        CommandCase{"NoCamera", Plain, CmdStartExposure, 0, ResNoCamera},
        CommandCase{"NrNoCamera", Nr, CmdStartExposure, 0, 1001},
        CommandCase{"MutexedNoCamera", Mutexed, CmdStartExposure, 0, 1001},
        CommandCase{"NrBadCommand", Nr, 28, 0, 1004},
        CommandCase{"MutexedBadCommand", Mutexed, 28, 0, 1004},
        CommandCase{"NrBadParameter", Nr, CmdDriverInfo, 1, 1006},
        CommandCase{"NrDriverInfo", Nr, CmdDriverInfo, 0, 0},
        // only the low 16 bits of the command number count
        CommandCase{"HighBitsIgnored", Nr, 0x10000 + CmdDriverInfo, 0, 0},
        CommandCase{"NegativeArgument", Nr, static_cast<std::int32_t>(0xFFFF0001u), 0, 1001},
        CommandCase{"ScopeDriverInfo", ScopePlain, ScopeCmdDriverInfo, 0, ResOk},
        CommandCase{"ScopeNrDriverInfo", ScopeNr, ScopeCmdDriverInfo, 1, 1006},
        CommandCase{"ScopeMutexedDriverInfo", ScopeMutexed, ScopeCmdDriverInfo, 1, 1006},
        CommandCase{"ScopeNrNoScope", ScopeNr, 1, -1, 1023},
        CommandCase{"ScopeMutexedNoScope", ScopeMutexed, 1, -1, 1023}),
    [](const ::testing::TestParamInfo<CommandCase>& param) {
      return std::string(param.param.name);
    });

// With this process the only one attached, the serialising wrappers run
// without the mutex, and so leave alone an entry of the caller's own.
class SerialisingTest : public ::testing::Test {
 protected:
  SerialisingTest()
      : section_("corva-entry-" + std::to_string(getpid()) + "-section"),
        mutex_("corva-entry-" + std::to_string(getpid()) + "-mutex") {}
  void SetUp() override { ASSERT_TRUE(ProcessAttach({section_.c_str(), mutex_.c_str()})); }
  void TearDown() override {
    ProcessDetach();
    shm_unlink(("/" + section_).c_str());
    shm_unlink(("/" + mutex_).c_str());
  }

  test::RecordingMachine machine;
  test::UsingMachine use{machine};

 private:
  std::string section_;
  std::string mutex_;
};

TEST_F(SerialisingTest, AloneTheWrappersNeitherEnterNorReleaseTheMutex) {
  ASSERT_EQ(NRDuzUruEnterMutex(0), 1);
  EXPECT_EQ(NRMutexedDuzUruCommand(CmdAccept17, nullptr, nullptr), 0);
  EXPECT_EQ(NRMutexedOrxDrvCommand(ScopeCmdAccept80, nullptr, nullptr), 0);
  EXPECT_NE(NRDuzUruReleaseMutex(), 0);  // the caller's own entry is still there
  EXPECT_EQ(NRDuzUruReleaseMutex(), 0);
}

}  // namespace
}  // namespace corva
