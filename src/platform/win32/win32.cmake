# The 32-bit Windows build: two DLLs, both with the module name CorvaA32.dll,
# from the driver core of every build.
#  - bin/CorvaA32.dll, the hardware DLL: PortOut and PortIn are the CPU's
#    `out` and `in` (platform_io.h of this directory), the millisecond counter
#    is GetTickCount.
#  - simulator/CorvaA32.dll: ports and the millisecond counter go through the
#    machine seam to the simulated bench built into it (sim/win32).
# Both are the driver's layers (src/CMakeLists.txt) over a backend of this
# directory, with the entry function of src/frame/win32.
set(CORVA_WIN32_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CORVA_WIN32_DEF ${CORVA_WIN32_DIR}/CorvaA32.def)

# The two backends: the Windows kernel objects with the CPU's port
# instructions and GetTickCount, or with the machine seam.
corva_layer(corva_platform_hardware
  SOURCES ${CORVA_WIN32_DIR}/kernel_objects.cpp ${CORVA_WIN32_DIR}/tick_clock.cpp
  INCLUDES ${CORVA_SRC}/platform ${CORVA_WIN32_DIR} ${PROJECT_SOURCE_DIR}/include)
corva_layer(corva_platform_simulator
  SOURCES ${CORVA_WIN32_DIR}/kernel_objects.cpp ${CORVA_SRC}/platform/seam/machine_seam.cpp
  INCLUDES ${CORVA_SRC}/platform ${CORVA_SRC}/platform/seam ${PROJECT_SOURCE_DIR}/include)
corva_driver_layers(_hardware corva_platform_hardware)
corva_driver_layers(_simulator corva_platform_simulator)
foreach(variant hardware simulator)
  corva_layer(corva_entry_function_${variant} SOURCES ${CORVA_SRC}/frame/win32/dll_main.cpp
    BELOW corva_frame_${variant})
endforeach()

# A DLL of the module name CorvaA32.dll in its own directory of the build,
# with the driver of `variant` and the entry function in it.
function(corva_win32_dll target variant directory)
  add_library(${target} SHARED ${CORVA_WIN32_DEF})
  corva_link_driver(${target} _${variant} corva_platform_${variant})
  target_link_libraries(${target} PRIVATE corva_entry_function_${variant})
  target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                                $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME CorvaA32 PREFIX "" SUFFIX ".dll"
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${directory}
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${directory}/lib
    LINKER_LANGUAGE CXX)
  # The export table is exactly the nine of the .def file.
  target_link_options(${target} PRIVATE -Wl,--exclude-all-symbols)
endfunction()

# The hardware DLL.
corva_win32_dll(corvaa32 hardware bin)
add_library(CorvaA32::corvaa32 ALIAS corvaa32)

# The simulator DLL: the bench answers on the ports of its camera heads and
# of the telescope accessory (sim/win32).
corva_win32_dll(corvaa32_simulator simulator simulator)
target_sources(corvaa32_simulator PRIVATE ${PROJECT_SOURCE_DIR}/sim/win32/bench_machine.cpp)
target_compile_options(corvaa32_simulator PRIVATE ${CORVA_WARNINGS})
target_compile_definitions(corvaa32_simulator PRIVATE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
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
