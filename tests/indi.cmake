# The INDI integration suite: indiserver with our driver, and with Debian's
# indi_simulator_ccd as the peer for the standard properties (the peer's run
# tells nothing about our code, so the sanitizer build leaves it out).
if(NOT TARGET indi_corva_ccd)
  return()
endif()

find_program(CORVA_INDISERVER indiserver REQUIRED)
find_program(CORVA_FITSVERIFY fitsverify REQUIRED)

add_executable(indi_worker_test indi/worker_test.cpp)
target_link_libraries(indi_worker_test PRIVATE corva_indi_ccd GTest::gtest_main)
target_compile_options(indi_worker_test PRIVATE ${CORVA_WARNINGS})
gtest_discover_tests(indi_worker_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

add_executable(indi_probe indi/indi_probe.cpp)
target_link_libraries(indi_probe PRIVATE PkgConfig::LIBINDI ${INDI_CLIENT_LIBRARY}
                      PkgConfig::CFITSIO Threads::Threads)
target_compile_options(indi_probe PRIVATE ${CORVA_WARNINGS})
if(CORVA_SANITIZE)
  # The client library keeps what it allocated to the end; the probe is the
  # suite's tool, not the code under test.
  target_compile_options(indi_probe PRIVATE -fno-sanitize=all)
  target_link_options(indi_probe PRIVATE -fno-sanitize=all)
endif()

# The suites hold a real indiserver to bounds on the wall clock; they run
# alone, so that other tests on a machine of few cores cannot starve them.
# Our driver runs as installed (package.cmake's prefix), found on the path
# as the README tells users to start it, with no library path set: it must
# find its libraries from where it is.
set(CORVA_INDI_SUITE ${CMAKE_CURRENT_SOURCE_DIR}/indi/indi_suite.sh)
set(CORVA_INSTALLED_BIN ${CMAKE_CURRENT_BINARY_DIR}/package/prefix/${CMAKE_INSTALL_BINDIR})
add_test(NAME indi.corva_ccd
         COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                 --modify PATH=path_list_prepend:${CORVA_INSTALLED_BIN}
                 bash ${CORVA_INDI_SUITE} $<TARGET_FILE:indi_probe> indi_corva_ccd "Corva CCD" corva)
set_tests_properties(indi.corva_ccd PROPERTIES TIMEOUT 300 LABELS indi RUN_SERIAL TRUE
                     FIXTURES_REQUIRED corva_package)

find_program(CORVA_INDI_SIMULATOR indi_simulator_ccd)
if(CORVA_INDI_SIMULATOR AND NOT CORVA_SANITIZE)
  add_test(NAME indi.peer_simulator_ccd
           COMMAND bash ${CORVA_INDI_SUITE} $<TARGET_FILE:indi_probe> indi_simulator_ccd
                   "CCD Simulator" standard)
  set_tests_properties(indi.peer_simulator_ccd PROPERTIES TIMEOUT 120 LABELS indi RUN_SERIAL TRUE)
endif()
