# Run after a test program is linked: lists its suites and writes the CTest
# file that runs each suite in a process of its own (see test_suites.cmake).
execute_process(COMMAND ${TEST_PROGRAM} --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status
                ERROR_VARIABLE errors TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} --gtest_list_tests failed (${status}):\n${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot; a
  # parameterised suite adds "  # TypeParam = ..." after it.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(text "")
foreach(suite IN LISTS suites)
  set(timeout ${TIMEOUT})
  set(cost ${COST})
  if(NOT SLOW_SUITES STREQUAL "" AND suite MATCHES "${SLOW_SUITES}")
    set(timeout ${SLOW_TIMEOUT})
    set(cost ${SLOW_COST})
  endif()
  string(APPEND text
    "add_test([=[${suite}]=] [=[${TEST_PROGRAM}]=] [=[--gtest_filter=${suite}.*]=] --gtest_brief=1)\n"
    "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT ${timeout} COST ${cost}\n"
    # What the suite starts outside its tests is named by the suite; the
    # program names each test while it runs (support/process_marks.h).
    "  ENVIRONMENT [=[QUILLHART_TEST_NAME=${suite}]=])\n")
endforeach()
file(WRITE ${CTEST_FILE}.new "${text}")
file(COPY_FILE ${CTEST_FILE}.new ${CTEST_FILE} ONLY_IF_DIFFERENT)
file(REMOVE ${CTEST_FILE}.new)
