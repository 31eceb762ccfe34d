# The unity build's batches: each module's sources (a folder under src/ or
# tests/ with its subfolders), in path order, so many at a time. A module of
# at most QUILLHART_UNITY_SMALL_MODULE files shares a batch with the small
# modules beside it, up to QUILLHART_UNITY_SMALL_BATCH files: each translation
# unit pays a fixed cost (the precompiled header, and the JSON, formatting and
# GoogleTest templates it instantiates again), which is most of a small
# module's compile time. A module is never split between two batches, so
# names in anonymous namespaces must be unique within a module, and within
# the small modules that share a batch.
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
  # First the sources of each module, in path order.
  set(modules "")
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
    string(REGEX REPLACE "^.*/(src|tests|bench)/" "" short "${folder}")
    string(MAKE_C_IDENTIFIER "${short}" key)
    if(NOT DEFINED sources_${key})
      list(APPEND modules ${key})
      set(sources_${key} "")
    endif()
    list(APPEND sources_${key} ${source})
  endforeach()
  # Then the batches: a large module's own, or a batch of small modules.
  set(groups "")
  set(small_batch 0)
  set(small_files 0)
  foreach(key IN LISTS modules)
    list(LENGTH sources_${key} count)
    set(small_group "")
    if(count LESS_EQUAL QUILLHART_UNITY_SMALL_MODULE)
      math(EXPR after "${small_files} + ${count}")
      if(small_files GREATER 0 AND after GREATER QUILLHART_UNITY_SMALL_BATCH)
        math(EXPR small_batch "${small_batch} + 1")
        set(small_files 0)
      endif()
      math(EXPR small_files "${small_files} + ${count}")
      set(small_group small_${small_batch})
    endif()
    set(seen 0)
    foreach(source IN LISTS sources_${key})
      set(group ${small_group})
      if(NOT group)
        math(EXPR batch "${seen} / ${QUILLHART_UNITY_BATCH}")
        set(group ${key}_${batch})
      endif()
      math(EXPR seen "${seen} + 1")
      if(NOT DEFINED text_${group})
        list(APPEND groups ${group})
        set(text_${group} "// Written by the build: one batch of the unity build.\n")
      endif()
      file(RELATIVE_PATH relative ${batch_dir} ${source})
      string(APPEND text_${group} "#include \"${relative}\"\n")
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY HEADER_FILE_ONLY ON)
    endforeach()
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
