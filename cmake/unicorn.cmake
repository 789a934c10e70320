# Unicorn 2.1 or newer, as the imported target `unicorn`.  The system's when
# it is new enough; otherwise Debian 13's packages, fetched into the build
# tree by scripts/fetch_unicorn.sh (the system's packages stay as they are).
# 2.0.1, Debian 12's, takes a slow path on every store.
set(UNICORN_MIN_VERSION 2.1)

function(_unicorn_version header out)
  file(STRINGS ${header} defines REGEX "^#define UC_API_(MAJOR|MINOR|PATCH) ")
  set(v)
  foreach(part MAJOR MINOR PATCH)
    string(REGEX MATCH "UC_API_${part} ([0-9]+)" m "${defines}")
    list(APPEND v ${CMAKE_MATCH_1})
  endforeach()
  list(JOIN v . v)
  set(${out} ${v} PARENT_SCOPE)
endfunction()

find_path(UNICORN_SYSTEM_INCLUDE_DIR unicorn/unicorn.h)
find_library(UNICORN_SYSTEM_LIBRARY unicorn)
set(_unicorn_version 0)
if(UNICORN_SYSTEM_INCLUDE_DIR AND UNICORN_SYSTEM_LIBRARY)
  _unicorn_version(${UNICORN_SYSTEM_INCLUDE_DIR}/unicorn/unicorn.h _unicorn_version)
endif()
if(_unicorn_version VERSION_GREATER_EQUAL UNICORN_MIN_VERSION)
  set(_unicorn_include ${UNICORN_SYSTEM_INCLUDE_DIR})
  set(_unicorn_library ${UNICORN_SYSTEM_LIBRARY})
  set(_unicorn_from "the system")
else()
  set(_unicorn_root ${CMAKE_BINARY_DIR}/unicorn)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fetch_unicorn.sh ${_unicorn_root}
                  RESULT_VARIABLE _fetched)
  if(NOT _fetched EQUAL 0)
    message(FATAL_ERROR "Unicorn ${UNICORN_MIN_VERSION} or newer is needed (the system has ${_unicorn_version}), "
                        "and fetching Debian 13's failed (scripts/fetch_unicorn.sh, above)")
  endif()
  set(_unicorn_include ${_unicorn_root}/root/usr/include)
  file(GLOB _unicorn_library ${_unicorn_root}/root/usr/lib/*/libunicorn.so.2)
  _unicorn_version(${_unicorn_include}/unicorn/unicorn.h _unicorn_version)
  set(_unicorn_from "${_unicorn_root}")
endif()
message(STATUS "Unicorn ${_unicorn_version} from ${_unicorn_from}")

add_library(unicorn SHARED IMPORTED GLOBAL)
set_target_properties(unicorn PROPERTIES IMPORTED_LOCATION ${_unicorn_library}
                                         INTERFACE_INCLUDE_DIRECTORIES ${_unicorn_include})
