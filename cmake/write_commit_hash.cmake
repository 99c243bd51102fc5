# cmake -DSOURCE_DIR=... -DOUTPUT=... -P write_commit_hash.cmake
# Writes the source tree's short commit id into OUTPUT, or "" when the tree is
# not a git checkout of its own (a tarball, even one unpacked inside some other
# checkout). OUTPUT is rewritten only when the id changed, so an unchanged
# commit rebuilds and relinks nothing.
include(${CMAKE_CURRENT_LIST_DIR}/Quote.cmake)

# git answers in milliseconds; the limit only stops a hung file system from
# holding the build.
set(GIT_LIMIT_S 20)
# A build started from a git hook inherits these; they would name another tree.
unset(ENV{GIT_DIR})
unset(ENV{GIT_WORK_TREE})

set(hash "")
find_program(git_program git)
if(git_program)
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --show-toplevel --short=7 HEAD
                  OUTPUT_VARIABLE out ERROR_QUIET RESULT_VARIABLE rc TIMEOUT ${GIT_LIMIT_S})
  if(rc EQUAL 0 AND out MATCHES "^([^\n]+)\n([0-9a-f]+)\n$")
    set(id "${CMAKE_MATCH_2}")
    file(REAL_PATH "${CMAKE_MATCH_1}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source)
      set(hash "${id}")
    endif()
  endif()
endif()
rq_quote(RQ_COMMIT_HASH "${hash}" RQ_COMMIT_HASH_Q)
configure_file(${CMAKE_CURRENT_LIST_DIR}/commit_hash.cpp.in ${OUTPUT} @ONLY)
