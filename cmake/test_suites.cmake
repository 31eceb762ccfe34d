# Registers each GoogleTest suite of a test program as one CTest test.
#
# A sanitizer-instrumented process needs a good part of a second to start and
# to check for leaks at its end; one process per test suite instead of one per
# test keeps the tests independent of other suites while paying that cost a
# few hundred times rather than a couple of thousand. The suites are listed
# after each link, so CTest always runs what the program holds.
#
#   quillhart_add_test_suites(TARGET
#     [TIMEOUT seconds]              per suite (default 600)
#     [SLOW_SUITES regex] [SLOW_TIMEOUT seconds]
#     [COST n] [SLOW_COST n])            CTest starts costlier suites first
function(quillhart_add_test_suites target)
  cmake_parse_arguments(arg "" "TIMEOUT;SLOW_SUITES;SLOW_TIMEOUT;COST;SLOW_COST" "" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  if(NOT arg_SLOW_TIMEOUT)
    set(arg_SLOW_TIMEOUT ${arg_TIMEOUT})
  endif()
  if(NOT arg_COST)
    set(arg_COST 0)
  endif()
  if(NOT arg_SLOW_COST)
    set(arg_SLOW_COST ${arg_COST})
  endif()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D TEST_PROGRAM=$<TARGET_FILE:${target}>
      -D CTEST_FILE=${ctest_file}
      -D TIMEOUT=${arg_TIMEOUT}
      "-D" "SLOW_SUITES=${arg_SLOW_SUITES}"
      -D SLOW_TIMEOUT=${arg_SLOW_TIMEOUT}
      -D COST=${arg_COST}
      -D SLOW_COST=${arg_SLOW_COST}
      -P ${PROJECT_SOURCE_DIR}/cmake/list_test_suites.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  # Until the program is built there is nothing to list: CTest then reports
  # one failing test that says so.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [=[${ctest_file}]=])\n"
    "  include([=[${ctest_file}]=])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
