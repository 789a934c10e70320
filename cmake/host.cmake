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

# A test executable's own sources at -Og: they are most of the compile time
# (gtest's macros, tables of cases), and at -Og they take about 40 % of
# -O2's while the sanitizers check them as fully and the warnings that need
# the optimiser's analysis (maybe-uninitialized ...) still come.  The
# libraries under test keep the build type's -O2, so the timed tests
# measure the code as before.
set(HOST_TEST_OPTIMISE -Og CACHE STRING "The optimisation of the tests' own sources")

# host_test(NAME SOURCES file... [LIBRARIES lib...] [PREFIX prefix] [PRE_TEST]
#           [DEFINITIONS def...] [DEPENDS target...] [INCLUDE dir...])
# A GoogleTest executable, its cases the CTest tests PREFIX<suite>.<case>.
# PRE_TEST lists the cases when the tests run, not when the build links:
# for an executable that reads what is built after it (an image) before its
# cases exist.  NO_PRETTY_VALUES always: the cases carry readable names of
# their own (tests/param_name.hpp), and CMake's pretty values would replace
# them with a dump of the parameter's bytes.
function(host_test name)
  cmake_parse_arguments(TEST "PRE_TEST" "PREFIX" "SOURCES;LIBRARIES;DEFINITIONS;DEPENDS;INCLUDE" ${ARGN})
  add_executable(${name} ${TEST_SOURCES})
  target_link_libraries(${name} PRIVATE ${TEST_LIBRARIES} GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${HOST_TEST_OPTIMISE})
  if(TEST_INCLUDE)
    target_include_directories(${name} PRIVATE ${TEST_INCLUDE})
  endif()
  if(TEST_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${TEST_DEFINITIONS})
  endif()
  if(TEST_DEPENDS)
    add_dependencies(${name} ${TEST_DEPENDS})
  endif()
  set(mode)
  if(TEST_PRE_TEST)
    set(mode DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${TEST_PREFIX}" ${mode} NO_PRETTY_VALUES)
endfunction()
