// A fixture over a RecordingMachine installed for the length of one test,
// with a fresh driver state: the base of the byte-exact port tests.
#pragma once

#include <gtest/gtest.h>

#include "recording_machine.h"

namespace corva::test {

class RecordingTest : public ::testing::Test {
 protected:
  RecordingMachine machine;
  UsingMachine use{machine};
};

}  // namespace corva::test
