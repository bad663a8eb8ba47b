# Helpers shared by the subdirectories.

# Every test has a time limit, so that a hang (a deadlock, a wait nobody ends)
# fails the run with the test's name instead of blocking it. A native case
# ends within seconds, a sanitizer build's within tens of them; a whole test
# program under Wine within a few minutes. Slower tests raise theirs on purpose.
set(TALVEX_TEST_TIMEOUT 120)
set(TALVEX_EMULATED_TEST_TIMEOUT 600)

# Adds one GoogleTest executable. Natively every case becomes its own ctest
# test; a cross-compiled binary runs as one test under the emulator (Wine),
# since starting Wine per case would cost more than the cases themselves.
# Where nothing can run it (TALVEX_RUN_TESTS off) it is only built.
# PROPERTIES, after the sources, go to every test made from it, e.g.
#   talvex_add_gtest(name a.cpp b.cpp PROPERTIES RESOURCE_LOCK display)
# Without a TIMEOUT among them, the default time limit below applies.
function(talvex_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 gtest "" "" "PROPERTIES")
  if(NOT "TIMEOUT" IN_LIST gtest_PROPERTIES)
    if(CMAKE_CROSSCOMPILING)
      list(APPEND gtest_PROPERTIES TIMEOUT ${TALVEX_EMULATED_TEST_TIMEOUT})
    else()
      list(APPEND gtest_PROPERTIES TIMEOUT ${TALVEX_TEST_TIMEOUT})
    endif()
  endif()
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
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES ${gtest_PROPERTIES})
  endif()
endfunction()

# Gives each test of the calling directory that has no time limit the default
# one: call it at the end of every CMakeLists.txt that adds tests itself.
function(talvex_limit_test_times)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT timeout)
    if(NOT timeout)
      set_tests_properties(${test} PROPERTIES TIMEOUT ${TALVEX_TEST_TIMEOUT})
    endif()
  endforeach()
endfunction()
