#!/usr/bin/env bash
# The longer fuzz run: builds the fuzz targets, then fuzzes each (all at once)
# and adds what covers something new to the kept corpus under
# firmware/terminal/fuzz/corpus (firmware/terminal/fuzz/long_run.sh).  Review
# and commit the new corpus files afterwards like any other change.
#   scripts/fuzz.sh [SECONDS [TARGET...]]     default: 60 s, every target
# FUZZ_BUILD names the build directory (default build-fuzz); FUZZ_MINIMISE=1
# also merges the kept corpus down to the smallest set with its coverage.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(read_int read_hex read_string dialogue write)
case $seconds in
    ''|*[!0-9]*|0) echo "fuzz: the duration must be a whole number of seconds, not \"$seconds\"" >&2; exit 2 ;;
esac

src=firmware/terminal/fuzz
build=${FUZZ_BUILD:-build-fuzz}
source scripts/need.sh
need clang++ "clang libclang-rt-14-dev"
echo "fuzz: building the fuzz targets in $build"
mkdir -p "$build"
cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/build.log" 2>&1 &&
    cmake --build "$build" -j "$(nproc)" >>"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
exec bash "$src/long_run.sh" "$build" "$src/corpus" "$seconds" "${targets[@]}"
