# Warnings and sanitizer flags shared by every target of the project.
add_compile_options(-Wall -Wextra)

if(RQ_FUZZ)
  # clang 16 implements conditionally trivial special members but still reports
  # the old concepts level, which hides libstdc++ 12's <expected>.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L
                      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(RQ_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(RQ_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT RQ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RQ_SANITIZE must be empty, 'address' or 'thread'")
endif()
