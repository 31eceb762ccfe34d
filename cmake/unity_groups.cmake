# The unity build's batches: each module's sources (a folder under src/ or
# tests/ with its subfolders), in path order, so many at a time. A batch never
# mixes two modules, so a file added to one module changes no other module's
# batches, and names in anonymous namespaces need only be unique within their
# module.
#
# The batch files are written here rather than by CMake's UNITY_BUILD, whose
# batches include each source by its absolute path: that path is part of what
# ccache hashes, so a second checkout of the project (a clone or a worktree in
# another folder) could reuse nothing the first one compiled. These batches
# include their sources by a path relative to the batch file, which is the same
# in every checkout whose build folder lies at the same depth.
function(quillhart_unity_groups target)
  if(NOT QUILLHART_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(SORT sources)
  set(batch_dir ${CMAKE_BINARY_DIR}/unity/${target})
  set(groups "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_source_file_property(skip ${source} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      continue()
    endif()
    get_filename_component(folder ${source} DIRECTORY)
    string(REGEX REPLACE "^(.*/(src|tests|bench)/[^/]+).*$" "\\1" folder "${folder}")
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED seen_${key})
      set(seen_${key} 0)
    endif()
    math(EXPR batch "${seen_${key}} / ${QUILLHART_UNITY_BATCH}")
    math(EXPR seen_${key} "${seen_${key}} + 1")
    string(REGEX REPLACE "^.*/(src|tests|bench)/" "" short "${folder}")
    string(MAKE_C_IDENTIFIER "${short}_${batch}" group)
    if(NOT DEFINED text_${group})
      list(APPEND groups ${group})
      set(text_${group} "// Written by the build: one batch of the unity build.\n")
    endif()
    file(RELATIVE_PATH relative ${batch_dir} ${source})
    string(APPEND text_${group} "#include \"${relative}\"\n")
    set_property(SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY HEADER_FILE_ONLY ON)
  endforeach()
  set(batch_files "")
  foreach(group IN LISTS groups)
    set(batch_file ${batch_dir}/${group}.cpp)
    # Rewritten only when its text changes, so configuring again rebuilds
    # nothing.
    set(old_text "")
    if(EXISTS ${batch_file})
      file(READ ${batch_file} old_text)
    endif()
    if(NOT old_text STREQUAL text_${group})
      file(WRITE ${batch_file} "${text_${group}}")
    endif()
    list(APPEND batch_files ${batch_file})
  endforeach()
  target_sources(${target} PRIVATE ${batch_files})
endfunction()
