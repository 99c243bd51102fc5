# rq_embed(TARGET NAMESPACE BASEDIR FILES... [DEPENDS...])
# rq_embed(TARGET NAMESPACE BASEDIR ALL_FROM [DEPENDS stamp...])
# compiles files into TARGET; the generated header "<namespace>_embedded.h"
# offers Files() and Find(path). Paths are relative to BASEDIR, with "/"
# separators. FILES names them; ALL_FROM takes every file under BASEDIR as it
# is when the build runs: for a directory that a build step fills, DEPENDS
# names that step's stamp; without DEPENDS the files are tracked one by one.
function(rq_embed target ns basedir)
  cmake_parse_arguments(A "ALL_FROM" "" "FILES;DEPENDS" ${ARGN})
  string(REPLACE "::" "_" stem ${ns})
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.cpp)
  set(out_h ${PROJECT_BINARY_DIR}/generated/${stem}_embedded.h)
  if(A_ALL_FROM)
    # A directory that a build step fills is tracked by that step's stamp
    # alone: its files' names change from build to build.
    set(abs_files)
    if(NOT A_DEPENDS)
      file(GLOB_RECURSE abs_files CONFIGURE_DEPENDS ${basedir}/*)
    endif()
    set(source_arg --all)
    set(list_file)
  else()
    set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.list)
    string(REPLACE ";" "\n" listing "${A_FILES}")
    file(WRITE ${list_file} "${listing}\n")
    set(abs_files)
    foreach(f ${A_FILES})
      list(APPEND abs_files ${basedir}/${f})
    endforeach()
    set(source_arg ${list_file})
  endif()
  add_custom_command(OUTPUT ${out_cpp} ${out_h}
    COMMAND rq_embed_tool ${out_cpp} ${out_h} ${ns} ${basedir} ${source_arg}
    DEPENDS rq_embed_tool ${abs_files} ${list_file} ${A_DEPENDS}
    COMMENT "Embedding ${ns}" VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp} ${out_h})
  target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR}/generated)
endfunction()

# rq_embed_one(TARGET NAMESPACE FILE) compiles the one file FILE names into
# TARGET, under its file name (the header as above). It is read at every
# build, so the embedding follows the setting and the file's text, never its
# times; the path reaches the tool through a file, so it may hold any
# character the cache keeps. The outputs change only when their text does.
function(rq_embed_one target ns file)
  string(REPLACE "::" "_" stem ${ns})
  set(out_cpp "${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.cpp")
  set(out_h "${PROJECT_BINARY_DIR}/generated/${stem}_embedded.h")
  set(path_file "${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.path")
  file(WRITE "${path_file}" "${file}")
  add_custom_target(${target}_${stem}_embed
    COMMAND rq_embed_tool "${out_cpp}" "${out_h}" ${ns} --one "${path_file}"
    BYPRODUCTS "${out_cpp}" "${out_h}"
    COMMENT "Embedding ${ns}" VERBATIM)
  add_dependencies(${target} ${target}_${stem}_embed)
  target_sources(${target} PRIVATE "${out_cpp}" "${out_h}")
  target_include_directories(${target} PUBLIC "${PROJECT_BINARY_DIR}/generated")
endfunction()
