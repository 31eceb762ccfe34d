# The unity build's batches: each module's sources (a folder under src/ or
# tests/ with its subfolders), in path order, so many at a time. A batch never
# mixes two modules, so a file added to one module changes no other module's
# batches, and names in anonymous namespaces need only be unique within their
# module.
function(quillhart_unity_groups target)
  if(NOT QUILLHART_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(SORT sources)
  foreach(source IN LISTS sources)
    get_filename_component(folder ${source} DIRECTORY)
    string(REGEX REPLACE "^(.*/(src|tests|bench)/[^/]+).*$" "\\1" folder "${folder}")
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED seen_${key})
      set(seen_${key} 0)
    endif()
    math(EXPR batch "${seen_${key}} / ${QUILLHART_UNITY_BATCH}")
    math(EXPR seen_${key} "${seen_${key}} + 1")
    string(REGEX REPLACE "^.*/(src|tests|bench)/" "" short "${folder}")
    string(MAKE_C_IDENTIFIER "${short}" group)
    set_property(SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${group}_${batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()
