#!/usr/bin/env bash
# The figures table for the README, measured afresh.  The speed figures need
# optimised host code without the sanitizers that the default build turns on,
# so this uses a build directory of its own.
#   scripts/bench.sh          BENCH_BUILD names the build directory (default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD:-build-bench}
# -O2 rather than Release's -O3: GCC 12 at -O3 reports overlaps in
# std::string's operator+ that cannot happen (-Wrestrict), and -Werror makes
# them fatal.  The time is spent in Unicorn, which this does not compile.
echo "bench: building an optimised host build in $build/, then measuring" >&2
cmake -S . -B "$build" -DSANITIZE=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench >"$build/bench-build.log" 2>&1 ||
    { cat "$build/bench-build.log"; exit 1; }
exec "$build/tools/bench/bench" "$build/firmware/demo.elf" "$build/firmware" "$build/tools/bench/compute.elf" \
    "$build/sim/efr32sim"
