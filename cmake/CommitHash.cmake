# The build label. RQ_COMMIT_HASH set by the user ("" included) is fixed at
# configure time; otherwise every build reads the source tree's commit, so a
# pull or a checkout followed by a build reports the new commit.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Quote.cmake)

# The help text that earlier configures gave the commit they had read
# themselves; such an entry is not the user's choice.
set(_RQ_COMMIT_HASH_READ_HELP "Commit id returned by CommitHash (empty: no build label)")
set(_RQ_COMMIT_HASH_USER_HELP "Commit id for the build label, set by the user (unset it to follow git)")

# rq_commit_hash(TARGET): adds to TARGET the generated source that defines
# rq::settings::CommitHash(), and the step that keeps it current.
function(rq_commit_hash target)
  set(cpp ${PROJECT_BINARY_DIR}/generated/commit_hash.cpp)
  get_property(help CACHE RQ_COMMIT_HASH PROPERTY HELPSTRING)
  if("${help}" STREQUAL "${_RQ_COMMIT_HASH_READ_HELP}")
    unset(RQ_COMMIT_HASH CACHE)
  endif()
  if(DEFINED RQ_COMMIT_HASH)
    if(RQ_COMMIT_HASH MATCHES "[\r\n]")
      message(FATAL_ERROR "RQ_COMMIT_HASH holds a line break, which the CMake cache cannot keep")
    endif()
    if(DEFINED CACHE{RQ_COMMIT_HASH})
      set_property(CACHE RQ_COMMIT_HASH PROPERTY HELPSTRING "${_RQ_COMMIT_HASH_USER_HELP}")
    endif()
    rq_quote(RQ_COMMIT_HASH "${RQ_COMMIT_HASH}" RQ_COMMIT_HASH_Q)
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/commit_hash.cpp.in ${cpp} @ONLY)
  else()
    # Runs at every build; the script rewrites the source only on a change.
    add_custom_target(${target}_commit_hash
      COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${cpp}
              -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/write_commit_hash.cmake
      BYPRODUCTS ${cpp}
      COMMENT "Reading the commit id" VERBATIM)
    add_dependencies(${target} ${target}_commit_hash)
  endif()
  target_sources(${target} PRIVATE ${cpp})
endfunction()
