# Host code.  Every library of the simulator and the image reader is built
# twice: once as the tests use it, with AddressSanitizer and
# UndefinedBehaviorSanitizer (SANITIZE, on by default), and once as a person
# runs it, optimised and without them (the same name with _fast).  The
# commands a person runs (efr32sim, memmap, bench) link the _fast variants;
# the tests link the checked ones.
option(SANITIZE "Build the tests' host code with AddressSanitizer and UndefinedBehaviorSanitizer" ON)

add_library(host_warnings INTERFACE)
target_compile_options(host_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)

# What the tests' code is built with.
add_library(host_checks INTERFACE)
target_link_libraries(host_checks INTERFACE host_warnings)
if(SANITIZE)
  target_compile_options(host_checks INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                                               -fno-omit-frame-pointer)
  target_link_options(host_checks INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all)
  target_sources(host_checks INTERFACE ${CMAKE_SOURCE_DIR}/cmake/lsan_suppressions.cpp)
endif()

# host_library(NAME SOURCES file... [PUBLIC dep...] [PRIVATE dep...]
#              [PUBLIC_INCLUDE dir...] [PRIVATE_INCLUDE dir...])
# A dependency that is itself a host_library is taken in the same variant.
function(host_library name)
  cmake_parse_arguments(LIB "" "" "SOURCES;PUBLIC;PRIVATE;PUBLIC_INCLUDE;PRIVATE_INCLUDE" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY HOST_LIBRARIES ${name})
  get_property(dual GLOBAL PROPERTY HOST_LIBRARIES)
  foreach(variant checked fast)
    set(target ${name})
    set(base host_checks)
    if(variant STREQUAL fast)
      set(target ${name}_fast)
      set(base host_warnings)
    endif()
    add_library(${target} STATIC ${LIB_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${LIB_PUBLIC_INCLUDE}
                                         PRIVATE ${LIB_PRIVATE_INCLUDE})
    foreach(scope PUBLIC PRIVATE)
      set(deps)
      foreach(dep ${LIB_${scope}})
        if(variant STREQUAL fast AND dep IN_LIST dual)
          list(APPEND deps ${dep}_fast)
        else()
          list(APPEND deps ${dep})
        endif()
      endforeach()
      target_link_libraries(${target} ${scope} ${deps})
    endforeach()
    target_link_libraries(${target} PUBLIC ${base})
  endforeach()
  # The same code twice would be analysed twice (scripts/analyse.sh).
  set_target_properties(${name}_fast PROPERTIES EXPORT_COMPILE_COMMANDS OFF)
endfunction()
