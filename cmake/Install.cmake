# Installation: the public headers, the driver (libcorvaa32.so), the
# machines on real ports (libcorvaa32-ports.a, linked with the driver), the
# camera layer (libcorvaa32-camera.a), the bench (libcorvaa32-sim.a), a CMake
# package and pkg-config files.
#
#   find_package(CorvaA32 2.56 REQUIRED)
#   target_link_libraries(app PRIVATE CorvaA32::corvaa32)   # the driver
#   target_link_libraries(app PRIVATE CorvaA32::camera)     # the camera layer (C++)
#   target_link_libraries(app PRIVATE CorvaA32::sim)        # the simulated bench
#
#   pkg-config --cflags --libs corvaa32        # the driver
#   pkg-config --cflags --libs corva-camera    # the camera layer (C++), with the driver
#   pkg-config --cflags --libs corvaa32-sim    # the bench (C++), with the layer and the driver
include(CMakePackageConfigHelpers)

set(CORVA_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/CorvaA32)

install(FILES ${PROJECT_SOURCE_DIR}/include/corvaa32.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/corva/machine.h
              ${PROJECT_SOURCE_DIR}/include/corva/camera.h
              ${PROJECT_SOURCE_DIR}/include/corva/guider.h
              ${PROJECT_SOURCE_DIR}/include/corva/camera_units.h
              ${PROJECT_SOURCE_DIR}/include/corva/parallel_port_machine.h
              ${PROJECT_SOURCE_DIR}/include/corva/port_access.h
              ${PROJECT_SOURCE_DIR}/include/corva/direct_port_machine.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corva)
# Of the bench, what a program needs to open a simulated camera; the bench's
# machine and the camera head's model stay the tree's own.
install(FILES ${PROJECT_SOURCE_DIR}/sim/include/corva/sim/bench_options.h
              ${PROJECT_SOURCE_DIR}/sim/include/corva/sim/bench_camera.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corva/sim)

install(TARGETS corvaa32 corva_ports corva_camera corva_sim EXPORT CorvaA32Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT CorvaA32Targets NAMESPACE CorvaA32:: DESTINATION ${CORVA_PACKAGE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/CorvaA32Config.cmake.in
  ${PROJECT_BINARY_DIR}/CorvaA32Config.cmake INSTALL_DESTINATION ${CORVA_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/CorvaA32ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/CorvaA32Config.cmake
              ${PROJECT_BINARY_DIR}/CorvaA32ConfigVersion.cmake
        DESTINATION ${CORVA_PACKAGE_DIR})

# The pkg-config files find the prefix from where they lie, so that an
# installation moved elsewhere (or made with cmake --install --prefix) works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CORVA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH CORVA_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" CORVA_PC_TO_PREFIX "${CORVA_PC_TO_PREFIX}")
  set(CORVA_PC_PREFIX "\${pcfiledir}/${CORVA_PC_TO_PREFIX}")
endif()
foreach(pc corvaa32 corva-camera corvaa32-sim)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
