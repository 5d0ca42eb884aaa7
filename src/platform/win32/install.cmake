# Installation of the Windows build:
#   bin/CorvaA32.dll            the hardware DLL
#   simulator/CorvaA32.dll      the DLL with the simulated bench built in
#   include/corvaa32.h          the public header
#   include/corva/camera.h      the camera layer (C++), with corva/camera_units.h
#   lib/libCorvaA32.dll.a       the import library (either DLL)
#   lib/libcorvaa32-camera.a    the camera layer, for MinGW-w64 programs
#   lib/CorvaA32.def            the entry points, for other toolchains' import libraries
#   lib/cmake/CorvaA32/         the CMake package: CorvaA32::corvaa32, CorvaA32::camera
include(CMakePackageConfigHelpers)
set(CORVA_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/CorvaA32)
install(TARGETS corvaa32 corva_camera EXPORT CorvaA32Targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT CorvaA32Targets NAMESPACE CorvaA32:: DESTINATION ${CORVA_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/CorvaA32Config.cmake.in
  ${PROJECT_BINARY_DIR}/CorvaA32Config.cmake INSTALL_DESTINATION ${CORVA_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/CorvaA32ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/CorvaA32Config.cmake
              ${PROJECT_BINARY_DIR}/CorvaA32ConfigVersion.cmake
        DESTINATION ${CORVA_PACKAGE_DIR})
install(FILES $<TARGET_FILE:corvaa32_simulator> DESTINATION simulator)
install(FILES ${PROJECT_SOURCE_DIR}/include/corvaa32.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/corva/camera.h
              ${PROJECT_SOURCE_DIR}/include/corva/camera_units.h
              ${PROJECT_SOURCE_DIR}/include/corva/guider.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corva)
install(FILES ${PROJECT_BINARY_DIR}/CorvaA32.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
