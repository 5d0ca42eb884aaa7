// main of the Windows test programs: GoogleTest plus the options that name
// the DLL under test and the helper program.
#include <gtest/gtest.h>

#include <cstdio>

#include "wine_test.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!corva::wine::ParseOptions(argc, argv)) {
    std::fprintf(stderr, "usage: %s --dll=PATH [--helper=PATH] [--probe=PATH]\n", argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
