# Checks that the plug-in exports its entry points and nothing else: no
# library internals a host could bind to, and no unique symbol, which would
# keep the library mapped after dlclose.
# Usage: cmake -DNM=... -DPLUGIN=.../libtalvex.so -P CheckExports.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${NM} -D --defined-only ${PLUGIN} OUTPUT_VARIABLE table
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${PLUGIN} failed: ${status}")
endif()

# Setup is an entry point where the build has the dialog.
set(entry_points Open Close Start Stop Setup)
set(required Open Close Start Stop)
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(found "")
set(failures "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *([A-Za-z]) (.*)$" "\\1;\\2" fields "${line}")
  list(GET fields 0 kind)
  list(GET fields 1 name)
  list(APPEND found ${name})
  if(NOT name IN_LIST entry_points)
    string(APPEND failures "\n  exports ${name} (${kind})")
  endif()
endforeach()
foreach(name IN LISTS required)
  if(NOT name IN_LIST found)
    string(APPEND failures "\n  does not export ${name}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${PLUGIN}:${failures}")
endif()
message(STATUS "${PLUGIN} exports exactly: ${found}")
