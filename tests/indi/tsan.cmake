# The INDI suite against the driver of the ThreadSanitizer build (included
# from CMakeLists.txt for that build only; not a fragment of the others).
find_program(CORVA_INDISERVER indiserver REQUIRED)
find_program(CORVA_FITSVERIFY fitsverify REQUIRED)
add_executable(indi_probe indi/indi_probe.cpp)
target_link_libraries(indi_probe PRIVATE PkgConfig::LIBINDI ${INDI_CLIENT_LIBRARY}
                      PkgConfig::CFITSIO Threads::Threads)
target_compile_options(indi_probe PRIVATE ${CORVA_WARNINGS})
# The probe is the suite's tool, not the code under test.
target_compile_options(indi_probe PRIVATE -fno-sanitize=thread)
target_link_options(indi_probe PRIVATE -fno-sanitize=thread)
add_test(NAME indi.corva_ccd.tsan
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/indi/indi_suite.sh $<TARGET_FILE:indi_probe>
                 $<TARGET_FILE:indi_corva_ccd> "Corva CCD" corva)
set_tests_properties(indi.corva_ccd.tsan PROPERTIES TIMEOUT 600 LABELS "indi;threads" RUN_SERIAL TRUE
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/indi/tsan.supp")
