# corva-capture: its unit tests link the tool's library, and two tests run
# the program itself.
if(NOT TARGET corva_capture)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/corva-capture
                   ${PROJECT_BINARY_DIR}/tools/corva-capture)
endif()

foreach(source ${CORVA_UNIT_TESTS})
  get_filename_component(name ${source} NAME_WE)
  if(name MATCHES "^capture_")
    # The camera layer the tool calls, then the driver core it calls.
    target_link_libraries(${name} PRIVATE corva_capture corva_fits corva_connect corva_ports corva_camera corva_core)
  endif()
endforeach()

add_test(NAME corva_capture.help COMMAND corva-capture --help)
set_tests_properties(corva_capture.help PROPERTIES PASS_REGULAR_EXPRESSION "--exposure SECONDS")

# A camera of a kind the driver does not support: the program names the
# result code and exits with status 1, writing no file.
add_test(NAME corva_capture.unsupported_kind
         COMMAND sh -c "\"$0\" --kind 2 -o unsupported.fits >unsupported.out 2>&1; s=$?; cat unsupported.out; grep -q ResUnsupportedCamera unsupported.out && [ $s -eq 1 ] && [ ! -e unsupported.fits ]"
                 $<TARGET_FILE:corva-capture>
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# A write that the file-size limit cuts short, as a full disk would: the
# program reports it and exits with status 1, and the file it was to replace
# stays as it was, with no temporary file left beside it.
add_test(NAME corva_capture.write_cut_short
         COMMAND sh -c "echo 'the last image' >limited.fits; (ulimit -f 64; \"$0\" --mode 2 -o limited.fits --no-progress 2>limited.err); s=$?; cat limited.err; [ $s -eq 1 ] && grep -q 'limited.fits: cannot write: File too large' limited.err && [ \"$(cat limited.fits)\" = 'the last image' ] && ! ls -a | grep -q '^[.]limited[.]fits[.]'"
                 $<TARGET_FILE:corva-capture>
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
