# Reads the deliverables' PE tables with objdump -p and checks what a host
# and a bare Windows installation depend on:
# - Talvex.dll exports Open, Close, Start, Stop and Setup by their plain names
#   with ordinals 5, 4, 3, 2 and 1, and nothing else (no decorated twin like
#   Open@12);
# - both import only system libraries, nothing of the compiler's runtime;
# - Mirvo.exe is a GUI program, so no console window flashes up.
# Usage: cmake -DOBJDUMP=... -DPLUGIN=...Talvex.dll -DSENDER=...Mirvo.exe -P InspectBinaries.cmake

set(failures "")

function(read_tables file out)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE tables RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed: ${status}")
  endif()
  set(${out} "${tables}" PARENT_SCOPE)
endfunction()

# A macro, so that each check's failures reach the top level.
macro(fail text)
  set(failures "${failures}\n  ${text}")
  set(failures "${failures}" PARENT_SCOPE)
endmacro()

# The name table lists "[index] name" per export; the ordinal is the index
# into the address table plus the table's ordinal base.
function(check_exports file tables)
  string(REGEX MATCH "Ordinal Base ([0-9]+)" base_line "${tables}")
  set(base "${CMAKE_MATCH_1}")
  if(base STREQUAL "")
    fail("${file} has no export table")
    return()
  endif()
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\] [^\n]*\n)*)"
         name_table "${tables}")
  string(REGEX MATCHALL "\\[[ 0-9]+\\] [^\n]*" rows "${CMAKE_MATCH_1}")
  set(found "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\\[ *([0-9]+)\\] (.*)$" "\\1;\\2" fields "${row}")
    list(GET fields 0 index)
    list(GET fields 1 name)
    math(EXPR ordinal "${index} + ${base}")
    list(APPEND found "${name} ${ordinal}")
  endforeach()
  list(SORT found)
  set(wanted "Close 4;Open 5;Setup 1;Start 3;Stop 2")
  if(NOT found STREQUAL wanted)
    fail("${file} exports [${found}], not [${wanted}]")
  endif()
endfunction()

function(check_imports file tables)
  string(REGEX MATCHALL "DLL Name: [^\n]*" rows "${tables}")
  if(NOT rows)
    fail("${file} has no import table")
  endif()
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^DLL Name: " "" name "${row}")
    string(TOLOWER "${name}" lower)
    if(NOT lower MATCHES "^(kernel32|user32|gdi32|comctl32|ws2_32|iphlpapi|msvcrt)\\.dll$"
       AND NOT lower MATCHES "^api-ms-win-.*\\.dll$")
      fail("${file} imports ${name}, which Windows does not ship")
    endif()
  endforeach()
endfunction()

function(check_gui_subsystem file tables)
  if(NOT tables MATCHES "\nSubsystem[ \t]+0*2[ \t]+\\(Windows GUI\\)")
    string(REGEX MATCH "\nSubsystem[ \t][^\n]*" subsystem "${tables}")
    string(STRIP "${subsystem}" subsystem)
    fail("${file} is not a GUI program: ${subsystem}")
  endif()
endfunction()

read_tables(${PLUGIN} plugin_tables)
read_tables(${SENDER} sender_tables)
check_exports(${PLUGIN} "${plugin_tables}")
check_imports(${PLUGIN} "${plugin_tables}")
check_imports(${SENDER} "${sender_tables}")
check_gui_subsystem(${SENDER} "${sender_tables}")

if(failures)
  message(FATAL_ERROR "The deliverables' tables are wrong:${failures}")
endif()
message(STATUS "Exports, imports and subsystem as they must be.")
