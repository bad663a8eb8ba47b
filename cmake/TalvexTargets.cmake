# Helpers shared by the subdirectories.

# Adds one GoogleTest executable. Natively every case becomes its own ctest
# test; a cross-compiled binary runs as one test under the emulator (Wine),
# since starting Wine per case would cost more than the cases themselves.
# Where nothing can run it (TALVEX_RUN_TESTS off) it is only built.
# PROPERTIES, after the sources, go to every test made from it, e.g.
#   talvex_add_gtest(name a.cpp b.cpp PROPERTIES RESOURCE_LOCK display)
function(talvex_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 gtest "" "" "PROPERTIES")
  add_executable(${name} ${gtest_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest_main talvex_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(NOT TALVEX_RUN_TESTS)
    return()
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE ${gtest_PROPERTIES})
  else()
    include(GoogleTest)
    set(properties)
    if(gtest_PROPERTIES)
      set(properties PROPERTIES ${gtest_PROPERTIES})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${properties})
  endif()
endfunction()
