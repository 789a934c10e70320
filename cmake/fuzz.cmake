# Coverage-guided fuzzing of the terminal library and the demo against
# tests/reference: builds firmware/terminal/fuzz with clang++ and runs each
# target for a few seconds as the CTest test fuzz.<target>.  scripts/fuzz.sh
# is the longer run that grows the kept corpus.

find_program(FUZZ_CXX NAMES clang++ clang++-14)
if(NOT FUZZ_CXX)
  message(FATAL_ERROR "The fuzz targets need clang++ and libFuzzer: apt-get install clang libclang-rt-14-dev")
endif()

# clang without its runtime compiles but cannot link a fuzzer; say so now
# rather than half-way through the build.
if(NOT FUZZ_CXX_LINKS_FUZZERS STREQUAL FUZZ_CXX)
  set(_probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/fuzz-probe)
  file(WRITE ${_probe_dir}/probe.cpp
       "#include <cstddef>\n#include <cstdint>\n"
       "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
  execute_process(COMMAND ${FUZZ_CXX} -fsanitize=fuzzer,address,undefined ${_probe_dir}/probe.cpp -o ${_probe_dir}/probe
                  RESULT_VARIABLE _probe_result OUTPUT_QUIET ERROR_VARIABLE _probe_errors)
  if(NOT _probe_result EQUAL 0)
    message(FATAL_ERROR "${FUZZ_CXX} cannot link a libFuzzer target (is libclang-rt-14-dev installed? "
                        "apt-get install clang libclang-rt-14-dev):\n${_probe_errors}")
  endif()
  set(FUZZ_CXX_LINKS_FUZZERS ${FUZZ_CXX} CACHE INTERNAL "The compiler that linked the probe")
endif()

set(FUZZ_SECONDS 5 CACHE STRING "How long each fuzz.<target> test fuzzes")
set(FUZZ_SOURCE_DIR ${CMAKE_SOURCE_DIR}/firmware/terminal/fuzz)
set(FUZZ_BINARY_DIR ${CMAKE_BINARY_DIR}/terminal-fuzz)
set(FUZZ_TARGETS read_int read_hex read_string dialogue write)

set(_fuzz_binaries ${FUZZ_TARGETS})
list(TRANSFORM _fuzz_binaries PREPEND ${FUZZ_BINARY_DIR}/)
ExternalProject_Add(terminal_fuzz
  SOURCE_DIR ${FUZZ_SOURCE_DIR}
  BINARY_DIR ${FUZZ_BINARY_DIR}
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${FUZZ_CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${_fuzz_binaries})

foreach(target IN LISTS FUZZ_TARGETS)
  add_test(NAME fuzz.${target}
           COMMAND bash ${FUZZ_SOURCE_DIR}/short_run.sh ${FUZZ_BINARY_DIR}/${target}
                   ${FUZZ_SOURCE_DIR}/corpus/${target} ${FUZZ_BINARY_DIR}/artifacts/${target} ${FUZZ_SECONDS})
  set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT 120)
endforeach()

# make fuzz's run, short, on a copy of one kept corpus: progress, and nothing kept lost.
add_test(NAME fuzz.long_run
         COMMAND bash ${FUZZ_SOURCE_DIR}/long_run_test.sh ${FUZZ_BINARY_DIR} ${FUZZ_SOURCE_DIR}/corpus read_hex)
set_tests_properties(fuzz.long_run PROPERTIES LABELS fuzz TIMEOUT 120)
