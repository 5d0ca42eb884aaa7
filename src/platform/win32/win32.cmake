# The 32-bit Windows build: two DLLs, both with the module name CorvaA32.dll,
# from the driver core of every build.
#  - bin/CorvaA32.dll, the hardware DLL: PortOut and PortIn are the CPU's
#    `out` and `in` (platform_io.h of this directory), the millisecond counter
#    is GetTickCount.
#  - simulator/CorvaA32.dll: ports and the millisecond counter go through the
#    machine seam to the simulated bench built into it.
# Both share the entry function and the kernel objects of this directory.
set(CORVA_WIN32_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CORVA_SRC ${PROJECT_SOURCE_DIR}/src)

file(GLOB CORVA_CORE_SOURCES CONFIGURE_DEPENDS
  ${CORVA_SRC}/frame/*.cpp ${CORVA_SRC}/hw/*.cpp ${CORVA_SRC}/camlink/*.cpp
  ${CORVA_SRC}/commands/*.cpp ${CORVA_SRC}/readout/*.cpp ${CORVA_SRC}/scope/*.cpp)
set(CORVA_WIN32_KERNEL_SOURCES ${CORVA_WIN32_DIR}/kernel_objects.cpp ${CORVA_WIN32_DIR}/dll_main.cpp)
set(CORVA_WIN32_DEF ${CORVA_WIN32_DIR}/CorvaA32.def)

set(CORVA_CORE_INCLUDES
  ${PROJECT_SOURCE_DIR}/include
  ${CORVA_SRC}/frame ${CORVA_SRC}/hw ${CORVA_SRC}/camlink ${CORVA_SRC}/commands
  ${CORVA_SRC}/readout ${CORVA_SRC}/scope ${CORVA_SRC}/platform)

# Windows 7 API level; no min and max macros from windows.h.
set(CORVA_WIN32_DEFINITIONS CORVAA32_BUILDING _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

function(corva_win32_objects name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES" ${ARGN})
  add_library(${name} OBJECT ${CORVA_CORE_SOURCES} ${CORVA_WIN32_KERNEL_SOURCES} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CORVA_CORE_INCLUDES} ${ARG_INCLUDES})
  target_compile_options(${name} PRIVATE ${CORVA_WARNINGS} -fno-exceptions)
  target_compile_definitions(${name} PRIVATE ${CORVA_WIN32_DEFINITIONS})
endfunction()

# A DLL of the module name CorvaA32.dll in its own directory of the build.
function(corva_win32_dll target objects directory)
  add_library(${target} SHARED $<TARGET_OBJECTS:${objects}> ${CORVA_WIN32_DEF})
  target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME CorvaA32 PREFIX "" SUFFIX ".dll"
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${directory}
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${directory}/lib
    LINKER_LANGUAGE CXX)
  # The export table is exactly the nine of the .def file.
  target_link_options(${target} PRIVATE -Wl,--exclude-all-symbols)
endfunction()

# The hardware DLL.
corva_win32_objects(corva_win32_hardware_objects
  SOURCES ${CORVA_WIN32_DIR}/tick_clock.cpp
  INCLUDES ${CORVA_WIN32_DIR})
corva_win32_dll(corvaa32 corva_win32_hardware_objects bin)
add_library(CorvaA32::corvaa32 ALIAS corvaa32)

# The simulator DLL: the bench answers on the ports of its camera heads and
# of the telescope accessory.
corva_win32_objects(corva_win32_simulator_objects
  SOURCES ${CORVA_SRC}/platform/seam/machine_seam.cpp ${CORVA_WIN32_DIR}/simulator/bench_machine.cpp
  INCLUDES ${CORVA_SRC}/platform/seam)
target_link_libraries(corva_win32_simulator_objects PUBLIC corva_sim)
corva_win32_dll(corvaa32_simulator corva_win32_simulator_objects simulator)
target_link_libraries(corvaa32_simulator PRIVATE corva_sim)

# The import library for applications: its symbols carry the Windows API
# decoration that their compilers give the calls (_NRDuzUruCommand@12), and
# it imports the plain names that the DLL exports. It replaces the one the
# linker writes, whose symbols lack the decoration. The .def file for
# other toolchains names the entry points the same way.
file(READ ${CORVA_WIN32_DEF} CORVA_DEF_TEXT)
string(REGEX REPLACE "([A-Za-z]+) = ([A-Za-z]+@[0-9]+) (@[0-9]+)" "\\2 \\3" CORVA_DEF_TEXT
       "${CORVA_DEF_TEXT}")
string(REGEX REPLACE "^(;[^\n]*\n)+" "; The entry points of CorvaA32.dll, with their ordinals and the argument size
; of the Windows API ones, for tools that make import libraries.\n" CORVA_DEF_TEXT
       "${CORVA_DEF_TEXT}")
set(CORVA_IMPORT_DEF ${PROJECT_BINARY_DIR}/CorvaA32.def)
file(WRITE ${CORVA_IMPORT_DEF} "${CORVA_DEF_TEXT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CORVA_WIN32_DEF})

foreach(target corvaa32 corvaa32_simulator)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} -k -d ${CORVA_IMPORT_DEF} -D CorvaA32.dll
            -l $<TARGET_LINKER_FILE:${target}>
    VERBATIM)
endforeach()
