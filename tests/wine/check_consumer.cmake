# Builds consumer/ with the MinGW-w64 toolchain against the installed Windows
# package and runs it under Wine with the simulator DLL in place of the real
# one:
#   cmake -DPREFIX=... -DWORK=... -DTOOLCHAIN=... -DGENERATOR=... -DRUN=... -P check_consumer.cmake
cmake_minimum_required(VERSION 3.25)
function(run)
  execute_process(COMMAND ${ARGN} COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
endfunction()
file(REMOVE_RECURSE ${WORK})
# The toolchain confines package searches to MinGW's root: the package is
# named by its directory.
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${WORK} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=Release
    -DCorvaA32_DIR=${PREFIX}/lib/cmake/CorvaA32)
run(${CMAKE_COMMAND} --build ${WORK})
set(ENV{WINEPATH} "Z:${PREFIX}/simulator")
run(sh ${RUN} ${WORK}/camera_consumer.exe)
