# rq_embed(TARGET NAMESPACE BASEDIR FILES... [DEPENDS...]): compiles the files
# into TARGET; the generated header "<namespace path>/embedded.h" offers
# Files() and Find(path). Paths are relative to BASEDIR, with "/" separators.
function(rq_embed target ns basedir)
  cmake_parse_arguments(A "" "" "FILES;DEPENDS" ${ARGN})
  string(REPLACE "::" "_" stem ${ns})
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.cpp)
  set(out_h ${PROJECT_BINARY_DIR}/generated/${stem}_embedded.h)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.list)
  string(REPLACE ";" "\n" listing "${A_FILES}")
  file(WRITE ${list_file} "${listing}\n")
  set(abs_files)
  foreach(f ${A_FILES})
    list(APPEND abs_files ${basedir}/${f})
  endforeach()
  add_custom_command(OUTPUT ${out_cpp} ${out_h}
    COMMAND rq_embed_tool ${out_cpp} ${out_h} ${ns} ${basedir} ${list_file}
    DEPENDS rq_embed_tool ${abs_files} ${list_file} ${A_DEPENDS}
    COMMENT "Embedding ${ns}" VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp} ${out_h})
endfunction()
