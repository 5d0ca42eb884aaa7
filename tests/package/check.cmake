# One step of the outside-program test, run with cmake -P:
#   STEP=install    installs the build tree into PREFIX (afresh)
#   STEP=cmake      builds and runs consumer/ against PREFIX with find_package
#   STEP=pkgconfig  builds and runs consumer.c, consumer/main.cpp and consumer/camera.cpp
#                   with pkg-config
#   STEP=exports    checks that the installed driver exports its interface only
#   STEP=info       runs the installed corva-info
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
endfunction()

set(work ${WORK_DIR}/${STEP})
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
separate_arguments(extra_flags UNIX_COMMAND "${EXTRA_FLAGS}")

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --config ${CONFIG})

elseif(STEP STREQUAL "cmake")
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${work} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      -DCMAKE_BUILD_TYPE=${CONFIG} "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}")
  run(${CMAKE_COMMAND} --build ${work})
  run(${work}/consumer)
  run(${work}/camera_consumer)

elseif(STEP STREQUAL "pkgconfig")
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  set(ENV{LD_LIBRARY_PATH} ${PREFIX}/${LIBDIR})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs corvaa32 OUTPUT_VARIABLE c_flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs corvaa32-sim OUTPUT_VARIABLE cxx_flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(c_flags UNIX_COMMAND "${c_flags}")
  separate_arguments(cxx_flags UNIX_COMMAND "${cxx_flags}")
  run(${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${extra_flags}
      ${SOURCE_DIR}/consumer.c ${c_flags} -o ${work}/consumer-c)
  run(${work}/consumer-c)
  run(${CXX_COMPILER} -std=c++20 -Wall -Wextra -Werror ${extra_flags}
      ${SOURCE_DIR}/consumer/main.cpp ${cxx_flags} -o ${work}/consumer-cxx)
  run(${work}/consumer-cxx)
  # The camera layer alone, then with the bench.
  foreach(package corva-camera corvaa32-sim)
    execute_process(COMMAND ${PKG_CONFIG} --cflags --libs ${package} OUTPUT_VARIABLE flags
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(defines "")
    if(package STREQUAL "corva-camera")
      set(defines -DCORVA_NO_BENCH)
    endif()
    run(${CXX_COMPILER} -std=c++20 -Wall -Wextra -Werror ${extra_flags} ${defines}
        ${SOURCE_DIR}/consumer/camera.cpp ${flags} -o ${work}/camera-${package})
    run(${work}/camera-${package})
  endforeach()

elseif(STEP STREQUAL "exports")
  file(GLOB library ${PREFIX}/${LIBDIR}/libcorvaa32.so)
  execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${library}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "\n$" "" symbols "${symbols}")
  string(REPLACE "\n" ";" symbols "${symbols}")
  list(SORT symbols)
  set(expected DuzUruCommand NRDuzUruCommand NRDuzUruEnterMutex NRDuzUruGetDllVersion
      NRDuzUruReleaseMutex NRMutexedDuzUruCommand NRMutexedOrxDrvCommand NROrxDrvCommand
      OrxDrvCommand _ZN5corva10OwnMachineEv _ZN5corva10UseMachineEPNS_7MachineE)
  if(NOT symbols STREQUAL expected)
    message(FATAL_ERROR "libcorvaa32.so exports\n  ${symbols}\nand should export\n  ${expected}")
  endif()
  message(STATUS "exports: ${symbols}")

elseif(STEP STREQUAL "info")
  set(tool ${PREFIX}/${BINDIR}/corva-info)
  function(expect_output arguments status)
    execute_process(COMMAND ${tool} ${arguments} RESULT_VARIABLE actual OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    message(STATUS "corva-info ${arguments}: exit ${actual}\n${out}${err}")
    if(NOT actual STREQUAL status)
      message(FATAL_ERROR "corva-info ${arguments} exited with ${actual}, not ${status}")
    endif()
    foreach(pattern ${ARGN})
      if(NOT "${out}${err}" MATCHES "${pattern}")
        message(FATAL_ERROR "corva-info ${arguments} printed no '${pattern}'")
      endif()
    endforeach()
  endfunction()
  expect_output("" 0 "Nerith Corva-B Dual CCD Camera" "Imaging CCD: 9 readout modes"
                "\n +2 +510 +340 +[0-9]\\.[0-9][0-9] +27\\.00 x 27\\.00\n"
                "Tracking CCD: 2 readout modes" "\n +1 +95 +81 .* 27\\.50 x 32\\.00\n"
                "EEPROM\n  serial text")
  expect_output("--kind;A" 0 "Nerith Corva-A Dual CCD Camera" "\n +4 +382 +caller ")
  expect_output("--kind=6" 0 "Nerith/Dovrel Lumio Camera" "CCD: 2 readout modes"
                "10\\.00 x 10\\.00" "sensor code +2\n")
  expect_output("--kind;p;--sim-port;0x2BC" 0 "Nerith Prototype Corva-P Camera" "port +0x2BC"
                "\n +2 +213 +160 .* 22\\.20 x 22\\.20\n" "sensor code +1\n")
  expect_output("--no-camera" 1 "ResNoCamera")
  expect_output("--kind;corva-b" 0 "Nerith Corva-B Dual CCD Camera")  # corva-capture's names too
  expect_output("--kind;Q" 2 "unknown camera kind")
  expect_output("--help" 0 "--kind KIND" "--sim-port BASE" "--no-camera" "--port PORT"
                "Exit status")
  expect_output("--port;/dev/corva-no-such-parport" 1
                "cannot open the parallel port /dev/corva-no-such-parport: no such device"
                "modprobe ppdev")
  expect_output("--port;/dev/null" 1 "Is it a parallel port of the ppdev driver")
  expect_output("--port;0x378;--kind;A" 2 "--kind is for the simulated camera")

else()
  message(FATAL_ERROR "unknown STEP ${STEP}")
endif()
