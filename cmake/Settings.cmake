# Build-time settings compiled into the program (see README).
include(${CMAKE_CURRENT_LIST_DIR}/Quote.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/CommitHash.cmake)
# A path given as -DRQ_PROFILE_FILE=... (no type) would be made absolute by
# the set() below piece by piece, cut at every ';', with its backslashes
# turned into slashes; an absolute path is kept whole, as given.
get_property(_rq_type CACHE RQ_PROFILE_FILE PROPERTY TYPE)
if(_rq_type STREQUAL "UNINITIALIZED")
  if(IS_ABSOLUTE "$CACHE{RQ_PROFILE_FILE}")
    set_property(CACHE RQ_PROFILE_FILE PROPERTY TYPE FILEPATH)
  elseif("$CACHE{RQ_PROFILE_FILE}" MATCHES ";")
    message(FATAL_ERROR "RQ_PROFILE_FILE holds a ';': give it as an absolute path")
  endif()
endif()
set(RQ_PROFILE_FILE "${PROJECT_SOURCE_DIR}/profiles/example.json" CACHE FILEPATH "Device profile compiled into the program")
set(RQ_ARCHIVE_PASSWORD "qnlr-data-2026" CACHE STRING "Password of data.zip (stored enciphered in the binary)")
set(RQ_MAKER_HANDLE "@rquenlor" CACHE STRING "Maker's messenger handle shown in the window title")
set(RQ_SITE_URL "https://example.org/quenlor" CACHE STRING "Maker's site, opened by the logo")
set(RQ_CHANNEL_URL "https://t.me/rquenlor" CACHE STRING "Maker's messenger channel, opened by the footer link")
set(RQ_CHANNEL_NAME "rquenlor" CACHE STRING "Name shown for the maker's channel")

# The archive password is XOR-ed with a key drawn at configure time, so the
# binary never holds it as a plain string.
function(_rq_encipher text out_bytes out_key)
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" hexlen)
  set(bytes "")
  set(key "")
  if(hexlen GREATER 0)
    math(EXPR last "${hexlen} - 2")
    foreach(i RANGE 0 ${last} 2)
      string(SUBSTRING "${hex}" ${i} 2 b)
      string(RANDOM LENGTH 2 ALPHABET "0123456789abcdef" k)
      math(EXPR v "0x${b} ^ 0x${k}")
      string(APPEND bytes "${v},")
      math(EXPR kv "0x${k}")
      string(APPEND key "${kv},")
    endforeach()
  endif()
  set(${out_bytes} "${bytes}" PARENT_SCOPE)
  set(${out_key} "${key}" PARENT_SCOPE)
endfunction()
_rq_encipher("${RQ_ARCHIVE_PASSWORD}" RQ_PASSWORD_BYTES RQ_PASSWORD_KEY)

# A line break cannot be kept: the cache cuts the value there on the next
# configure, so the build would quietly change. Every text shown or read by
# the program reaches its C++ code, the catalogue and the page through rq_quote.
foreach(setting RQ_PROFILE_FILE RQ_ARCHIVE_PASSWORD RQ_MAKER_HANDLE RQ_SITE_URL RQ_CHANNEL_URL RQ_CHANNEL_NAME)
  if("${${setting}}" MATCHES "[\r\n]")
    message(FATAL_ERROR "${setting} holds a line break, which the CMake cache cannot keep")
  endif()
endforeach()
foreach(setting RQ_MAKER_HANDLE RQ_SITE_URL RQ_CHANNEL_URL RQ_CHANNEL_NAME)
  rq_quote(${setting} "${${setting}}" ${setting}_Q)
endforeach()
# The page fills the window title's "{name}" with the profile's name: a handle
# holding one would not be shown as written.
string(FIND "${RQ_MAKER_HANDLE}" "{name}" _rq_at)
if(NOT _rq_at EQUAL -1)
  message(FATAL_ERROR "RQ_MAKER_HANDLE must not hold {name}: the page fills it with the profile's name")
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.cpp.in
               ${PROJECT_BINARY_DIR}/generated/build_settings.cpp @ONLY)

# The same settings for the page's build (frontend/CMakeLists.txt).
set(RQ_PAGE_SETTINGS_FILE ${PROJECT_BINARY_DIR}/generated/page_settings.json)
configure_file(${PROJECT_SOURCE_DIR}/cmake/page_settings.json.in ${RQ_PAGE_SETTINGS_FILE} @ONLY)

add_library(rq_build_settings STATIC ${PROJECT_BINARY_DIR}/generated/build_settings.cpp)
target_include_directories(rq_build_settings PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
rq_commit_hash(rq_build_settings)
# Read at every build: switching the setting to an older file embeds that file.
rq_embed_one(rq_build_settings rq_profile "${RQ_PROFILE_FILE}")
