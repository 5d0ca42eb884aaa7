// The hardware DLL executes the CPU's port instructions itself: a raw port
// write in a process without the right to the port raises the privileged
// instruction exception inside the DLL (a helper process takes the fault).
#include <gtest/gtest.h>

#include "wine_test.h"

namespace corva::wine {
namespace {

TEST(HardwarePortsTest, RawPortWriteExecutesTheOutInstruction) {
  Helper helper({"port-write", "0x378"});
  ASSERT_TRUE(helper.Started());
  ASSERT_TRUE(helper.Finished(20000));
  EXPECT_EQ(helper.ExitCode(), static_cast<DWORD>(EXCEPTION_PRIV_INSTRUCTION));
}

}  // namespace
}  // namespace corva::wine
