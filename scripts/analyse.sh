#!/usr/bin/env bash
# Static analysis with the project's own configuration: clang-tidy (.clang-tidy)
# and cppcheck over the firmware, the simulator and the tools.  Any finding
# fails.  The host code is analysed with the build's compile_commands.json.
#
#   scripts/analyse.sh [BUILD_DIR]
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/need.sh
need clang-tidy clang-tidy
need cppcheck cppcheck
if [ ! -d /usr/include/newlib/c++ ]; then
    echo "FAIL: the firmware's C++ headers are not installed: apt-get install libstdc++-arm-none-eabi-dev" \
         "(scripts/setup.sh installs it)" >&2
    exit 1
fi
build=${1:-build}
jobs=$(nproc)
status=0

firmware=(firmware/main.cpp firmware/terminal/serial.cpp firmware/terminal/text.cpp firmware/startup/startup.cpp)
# The start of an image of one's own, with its include paths (make image).
template=(template/startup.cpp template/main.cpp template/tests/override.cpp)
host=($(find sim elf tools -name tests -prune -o -name "*.cpp" -print | sort) tests/reference/reference.cpp)

# The firmware is analysed as what it is: freestanding Arm code with the
# toolchain's own headers.
newlib_cxx=$(ls -d /usr/include/newlib/c++/* | head -n 1)
fw_flags=(-std=c++20 --target=arm-none-eabi -mcpu=cortex-m4 -mthumb -mfloat-abi=soft -ffreestanding
          -fno-exceptions -fno-rtti -isystem "$newlib_cxx" -isystem "$newlib_cxx/arm-none-eabi/thumb/v7e-m/nofp"
          -isystem "$newlib_cxx/arm-none-eabi" -isystem /usr/include/newlib)

run_tidy() {  # prints findings, returns non-zero on any, or when clang-tidy itself fails
    local out status
    out=$(clang-tidy -quiet "$@" 2>&1); status=$?
    out=$(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' <<<"$out")
    if [ "$status" -ne 0 ] || grep -qE 'error:|warning:' <<<"$out"; then printf '%s\n' "$out"; return 1; fi
    return 0
}
export -f run_tidy

echo "clang-tidy: firmware"
for f in "${firmware[@]}"; do
    run_tidy "$f" -- "${fw_flags[@]}" || status=1
done

echo "clang-tidy: template"
for f in "${template[@]}"; do
    run_tidy "$f" -- "${fw_flags[@]}" -I . -I template || status=1
done

echo "clang-tidy: simulator and tools"
if [ ! -f "$build/compile_commands.json" ]; then
    echo "analyse: no $build/compile_commands.json (configure the build first)" >&2
    exit 1
fi
printf '%s\n' "${host[@]}" | xargs -P "$jobs" -I{} bash -c 'run_tidy -p "$0" "{}"' "$build" || status=1

echo "cppcheck"
if ! cppcheck --quiet --std=c++20 --enable=warning,style,performance,portability --inline-suppr \
        --error-exitcode=1 --suppress=missingIncludeSystem --suppressions-list=.cppcheck-suppressions -j "$jobs" \
        -I . -I firmware -I template "${firmware[@]}" "${template[@]}" "${host[@]}"; then
    status=1
fi

if [ "$status" -eq 0 ]; then echo "analysis: clean"; else echo "analysis: findings above"; fi
exit "$status"
