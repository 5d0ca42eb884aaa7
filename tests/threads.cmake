# Sixteen threads at both dispatchers at once, against the bench. The
# ThreadSanitizer build (CORVA_SANITIZE_THREAD) builds and runs only this.
add_executable(threads_test threads/threads_test.cpp)
target_link_libraries(threads_test PRIVATE corva_sim corva_core GTest::gtest_main)
target_compile_options(threads_test PRIVATE ${CORVA_WARNINGS})
gtest_discover_tests(threads_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS threads)
