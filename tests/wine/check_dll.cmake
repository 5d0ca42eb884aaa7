# Checks of a built CorvaA32.dll, from its headers and its code:
#   cmake -DDLL=... -DOBJDUMP=... -DKIND=hardware|simulator -DOPTIMISED=0|1 -P check_dll.cmake
# - the export table is exactly the nine entry points at their ordinals;
# - the DLL imports nothing but DLLs of Windows itself;
# - the identification text lies in its read-only data;
# - the hardware DLL holds the byte-wide `in` and `out` on the port in %dx,
#   inlined (many of each) in an optimised build. (Nothing is said of the simulator DLL: its code
#   section also holds tables whose bytes can read as these instructions.)
cmake_minimum_required(VERSION 3.25)

function(fail message)
  message(FATAL_ERROR "${DLL}: ${message}")
endfunction()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  fail("objdump -p failed")
endif()

# Exports: "[   n] Name" rows of the name table, ordinal n + base.
string(REGEX MATCH "Ordinal Base ([0-9]+)" _ "${headers}")
set(base ${CMAKE_MATCH_1})
string(FIND "${headers}" "[Ordinal/Name Pointer] Table" at)
if(at LESS 0)
  fail("no export name table")
endif()
string(SUBSTRING "${headers}" ${at} -1 table)
string(REGEX MATCH "Table\n((\t\\[ *[0-9]+\\] [^\n]+\n)+)" _ "${table}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${CMAKE_MATCH_1}")
set(found "")
foreach(row ${rows})
  string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${row}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  list(APPEND found "${ordinal}:${CMAKE_MATCH_2}")
endforeach()
list(SORT found COMPARE NATURAL)
set(expected 1:NRDuzUruGetDllVersion 2:NRDuzUruCommand 3:NROrxDrvCommand
    4:NRMutexedDuzUruCommand 5:NRMutexedOrxDrvCommand 6:NRDuzUruEnterMutex
    7:NRDuzUruReleaseMutex 8:DuzUruCommand 9:OrxDrvCommand)
if(NOT found STREQUAL expected)
  fail("exports ${found}, not ${expected}")
endif()
string(REGEX MATCH "Export Address Table[ \t]+([0-9a-f]+)" _ "${headers}")
if(NOT CMAKE_MATCH_1 EQUAL 9)
  fail("export address table of ${CMAKE_MATCH_1} entries")
endif()

# Imports.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
foreach(import ${imports})
  string(REGEX REPLACE "DLL Name: " "" name "${import}")
  string(TOLOWER "${name}" name)
  if(NOT name MATCHES "^(kernel32|msvcrt|user32|advapi32|ntdll|ws2_32)\\.dll$")
    fail("imports ${name}, which Windows does not bring")
  endif()
endforeach()

# The identification text, within the bytes of .rdata.
execute_process(COMMAND ${OBJDUMP} -h ${DLL} OUTPUT_VARIABLE sections)
string(REGEX MATCH "\\.rdata +([0-9a-f]+) +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+)" _ "${sections}")
if(NOT CMAKE_MATCH_0)
  fail("no .rdata section")
endif()
math(EXPR size "0x${CMAKE_MATCH_1}")
math(EXPR offset "0x${CMAKE_MATCH_2}")
file(READ ${DLL} rdata OFFSET ${offset} LIMIT ${size} HEX)
set(text "CorvaA 32-Bit Windows Driver")
string(HEX "${text}" text_hex)
string(FIND "${rdata}" "${text_hex}00" where)
if(where LESS 0)
  fail("\"${text}\" is not in .rdata")
endif()

# Port instructions.
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${DLL} OUTPUT_VARIABLE code)
string(REGEX MATCHALL "\tout +%al,\\(%dx\\)" outs "${code}")
string(REGEX MATCHALL "\tin +\\(%dx\\),%al" ins "${code}")
list(LENGTH outs out_count)
list(LENGTH ins in_count)
if(KIND STREQUAL "hardware")
  # One out-of-line accessor would show each instruction once, as it does
  # in a build without optimisation.
  set(least_outs 8)
  set(least_ins 4)
  if(NOT OPTIMISED)
    set(least_outs 1)
    set(least_ins 1)
  endif()
  if(out_count LESS least_outs OR in_count LESS least_ins)
    fail("${out_count} `out %al,(%dx)` and ${in_count} `in (%dx),%al`: port access is not inlined")
  endif()
  message(STATUS "${out_count} `out %al,(%dx)` and ${in_count} `in (%dx),%al`")
endif()
message(STATUS "${DLL}: nine exports, system imports, identification in .rdata")
