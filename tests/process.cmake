# Tests between real processes: peers that load the shared driver, and
# children forked from the test that attach through the static core.
add_executable(corva_process_peer process/peer.cpp)
target_include_directories(corva_process_peer PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(corva_process_peer PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
target_compile_options(corva_process_peer PRIVATE ${CORVA_WARNINGS})
# The peer loads the driver itself; building it must bring the driver up to date.
add_dependencies(corva_process_peer corvaa32)

add_executable(process_test process/process_test.cpp)
target_link_libraries(process_test PRIVATE corva_core GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_options(process_test PRIVATE ${CORVA_WARNINGS})
target_compile_definitions(process_test PRIVATE
  CORVA_PEER_PATH="$<TARGET_FILE:corva_process_peer>"
  CORVA_DRIVER_PATH="$<TARGET_FILE:corvaa32>")
add_dependencies(process_test corva_process_peer)
gtest_discover_tests(process_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS process)
