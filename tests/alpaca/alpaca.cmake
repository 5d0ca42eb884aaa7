# corva-alpaca's suite, in the plain, sanitised and thread-sanitised builds.
# The setup page is tried in headless Chromium where there is one.
find_package(PNG REQUIRED)
find_program(CORVA_CHROMIUM NAMES chromium chromium-browser)
add_executable(alpaca_test alpaca/alpaca_test.cpp alpaca/setup_browser_test.cpp)
target_link_libraries(alpaca_test PRIVATE corva_alpaca corva_test_support PNG::PNG
                      GTest::gtest_main)
target_compile_options(alpaca_test PRIVATE ${CORVA_WARNINGS})
if(CORVA_CHROMIUM)
  target_compile_definitions(alpaca_test PRIVATE CORVA_CHROMIUM="${CORVA_CHROMIUM}")
else()
  message(STATUS "No chromium: the setup page's browser test is skipped")
endif()
gtest_discover_tests(alpaca_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 120 LABELS alpaca)
