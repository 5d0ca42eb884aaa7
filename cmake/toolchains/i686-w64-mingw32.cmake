# Cross-build for 32-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-i686),
# posix thread model throughout: the bench and the Windows test programs use
# std::thread and std::mutex, which the win32 model of this compiler lacks.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CORVA_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVA_MINGW_PREFIX}-windres)
set(CMAKE_AR ${CORVA_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CORVA_MINGW_PREFIX}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${CORVA_MINGW_PREFIX}-objdump CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${CORVA_MINGW_PREFIX}-dlltool CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${CORVA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime goes into every module, so the driver and the test programs
# need nothing but the DLLs of Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows programs of this build run under Wine, each test in the prefix that
# the test suite prepares (tests/wine/wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../tests/wine/wine-run.sh)
