# Helpers shared by the subdirectories.

# Adds one GoogleTest executable. Natively every case becomes its own ctest
# test; a cross-compiled binary runs as one test under the emulator (Wine),
# since starting Wine per case would cost more than the cases themselves.
# Where nothing can run it (TALVEX_RUN_TESTS off) it is only built.
function(talvex_add_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest_main talvex_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(NOT TALVEX_RUN_TESTS)
    return()
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  endif()
endfunction()
