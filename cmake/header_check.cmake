# Checks that every header under src/ compiles on its own: each is included
# alone by a source file of its own, written here, and parsed with the
# library's include paths and defines but without its precompiled header,
# which would otherwise hide an include the header is missing. Only the syntax
# is checked (-fsyntax-only, through cmake/syntax_check.sh) and without the
# sanitizers' instrumentation, so a header costs about as much as parsing what
# it includes. The checks are steps of the build like any other: they share
# its processors, and one whose header and includes are unchanged is not run
# again. A header that does not compile fails the build at the step named
# after it, with the compiler's error.
function(quillhart_header_check target)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/*.h)
  list(SORT headers)
  set(check_dir ${CMAKE_BINARY_DIR}/header_check)
  set(check_sources "")
  foreach(header IN LISTS headers)
    # Written only when its text changes, so configuring again checks nothing anew.
    file(CONFIGURE OUTPUT ${check_dir}/${header}.cpp
         CONTENT "// Written by the build: ${header}, compiled on its own.\n#include \"${header}\"\n")
    list(APPEND check_sources ${check_dir}/${header}.cpp)
  endforeach()
  add_library(${target} OBJECT ${check_sources})
  target_link_libraries(${target} PRIVATE quillhart_core)
  # The warnings of the library, none of the sanitizers' options (nor their
  # optimisation level, which a syntax check does not use).
  get_property(options DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  list(FILTER options EXCLUDE REGEX "sanitize|^--param=asan|^-O|^-g|^-fno-omit-frame-pointer$")
  set_target_properties(${target} PROPERTIES
    COMPILE_OPTIONS "${options};-fsyntax-only"
    CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/syntax_check.sh)
endfunction()
