# The outside-program test: install the build into a prefix of its own, then
# build programs against the installed package (find_package and pkg-config)
# and run them; check what the installed driver exports; run the installed
# corva-info.
find_program(CORVA_PKG_CONFIG pkg-config)
set(CORVA_PACKAGE_WORK ${CMAKE_CURRENT_BINARY_DIR}/package)
set(CORVA_PACKAGE_FLAGS "")
if(CORVA_SANITIZE)
  set(CORVA_PACKAGE_FLAGS "-fsanitize=address,undefined -fno-omit-frame-pointer")
endif()

foreach(step install cmake pkgconfig exports info)
  if((step STREQUAL "pkgconfig" AND NOT CORVA_PKG_CONFIG) OR
     (step STREQUAL "info" AND NOT TARGET corva-info))
    continue()
  endif()
  add_test(NAME package.${step}
    COMMAND ${CMAKE_COMMAND}
      -DSTEP=${step}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/package
      -DWORK_DIR=${CORVA_PACKAGE_WORK}
      -DPREFIX=${CORVA_PACKAGE_WORK}/prefix
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DBINDIR=${CMAKE_INSTALL_BINDIR}
      -DCONFIG=$<CONFIG>
      -DGENERATOR=${CMAKE_GENERATOR}
      -DC_COMPILER=${CMAKE_C_COMPILER}
      -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DPKG_CONFIG=${CORVA_PKG_CONFIG}
      -DNM=${CMAKE_NM}
      "-DEXTRA_FLAGS=${CORVA_PACKAGE_FLAGS}"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/package/check.cmake)
  if(step STREQUAL "install")
    set_tests_properties(package.${step} PROPERTIES FIXTURES_SETUP corva_package)
  else()
    set_tests_properties(package.${step} PROPERTIES FIXTURES_REQUIRED corva_package)
  endif()
  set_tests_properties(package.${step} PROPERTIES LABELS package TIMEOUT 300)
endforeach()
