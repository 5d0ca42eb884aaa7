# The fault matrix: generated cells over the camera link, the telescope link
# and the converter's busy line. A matrix program runs its cells in one
# process against one bench per camera kind, so it is registered as a few
# tests (one per group of kinds), not as one test per cell.
foreach(name link_matrix scope_matrix busy_matrix)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/matrix/${name}_test.cpp)
    add_executable(${name}_test matrix/${name}_test.cpp)
    target_link_libraries(${name}_test PRIVATE corva_test_support GTest::gtest_main)
    target_compile_options(${name}_test PRIVATE ${CORVA_WARNINGS})
  endif()
endforeach()

function(corva_matrix_test name program filter)
  if(TARGET ${program})
    add_test(NAME ${name} COMMAND ${program} --gtest_filter=${filter} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS matrix)
  endif()
endfunction()

corva_matrix_test(FaultMatrix.CameraLinkDual link_matrix_test "*Kind4_*:*Kind5_*")
corva_matrix_test(FaultMatrix.CameraLinkSingle link_matrix_test "*Kind6_*:*Kind8_*")
corva_matrix_test(FaultMatrix.ScopeLink scope_matrix_test "*")
# The Corva-B's long lines make the most cells: its imaging modes are split.
corva_matrix_test(FaultMatrix.BusyLineKind4 busy_matrix_test "*Kind4_*")
corva_matrix_test(FaultMatrix.BusyLineKind5Unsummed busy_matrix_test
  "*Kind5_Ccd0_Mode0_*:*Kind5_Ccd0_Mode1_*:*Kind5_Ccd0_Mode2_*:*Kind5_Ccd0_Mode3_*:*Kind5_Ccd0_Mode4_*:*Kind5_Ccd0_Mode5_*:*Kind5_Ccd1_*")
corva_matrix_test(FaultMatrix.BusyLineKind5Summed busy_matrix_test
  "*Kind5_Ccd0_Mode6_*:*Kind5_Ccd0_Mode7_*:*Kind5_Ccd0_Mode8_*")
corva_matrix_test(FaultMatrix.BusyLineSingle busy_matrix_test "*Kind6_*:*Kind8_*")
