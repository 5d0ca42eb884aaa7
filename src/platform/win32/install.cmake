# Installation of the Windows build:
#   bin/CorvaA32.dll            the hardware DLL
#   simulator/CorvaA32.dll      the DLL with the simulated bench built in
#   include/corvaa32.h          the public header
#   lib/libCorvaA32.dll.a       the import library (either DLL)
#   lib/CorvaA32.def            the entry points, for other toolchains' import libraries
install(TARGETS corvaa32 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES $<TARGET_FILE:corvaa32_simulator> DESTINATION simulator)
install(FILES ${PROJECT_SOURCE_DIR}/include/corvaa32.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/CorvaA32.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
