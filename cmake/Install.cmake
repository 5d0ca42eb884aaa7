# Installation: headers, the driver, the bench and a CMake package.
install(FILES include/corvaa32.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/corva/machine.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corva)
