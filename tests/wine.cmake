# The Windows test programs, run under Wine: only in the 32-bit Windows build.
if(NOT CORVA_PLATFORM STREQUAL "win32")
  return()
endif()
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/wine ${PROJECT_BINARY_DIR}/tests/wine)
