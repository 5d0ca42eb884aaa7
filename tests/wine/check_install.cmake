# Installs the Windows build into a fresh prefix and checks what lies where:
#   cmake -DBUILD=... -DPREFIX=... -P check_install.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
# The CMake package's file for the build's configuration is named after it.
file(GLOB targets RELATIVE ${PREFIX} ${PREFIX}/lib/cmake/CorvaA32/CorvaA32Targets-*.cmake)
set(expected bin/CorvaA32.dll bin/corva-alpaca.exe include/corva/camera.h include/corva/camera_units.h
    include/corva/guider.h
    include/corvaa32.h lib/CorvaA32.def lib/cmake/CorvaA32/CorvaA32Config.cmake
    lib/cmake/CorvaA32/CorvaA32ConfigVersion.cmake ${targets}
    lib/cmake/CorvaA32/CorvaA32Targets.cmake lib/libCorvaA32.dll.a lib/libcorvaa32-camera.a
    simulator/CorvaA32.dll simulator/corva-alpaca.exe)
list(LENGTH targets count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the CMake package has ${count} files of configurations, not 1")
endif()
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed ${installed}, not ${expected}")
endif()
file(SHA256 ${PREFIX}/bin/CorvaA32.dll hardware)
file(SHA256 ${PREFIX}/simulator/CorvaA32.dll simulator)
file(SHA256 ${BUILD}/bin/CorvaA32.dll built)
if(hardware STREQUAL simulator OR NOT hardware STREQUAL built)
  message(FATAL_ERROR "bin/ must hold the hardware DLL and simulator/ the simulator DLL")
endif()
