#!/usr/bin/env bash
# The figures table for the README, measured afresh, with the programs a
# person runs: the build tree's optimised efr32sim and bench (their host
# code carries no sanitizers; the tests' copies do), qemu-system-arm as the
# peer; then the figures of going back in time (tools/history_bench), with
# gdb-multiarch as a person uses it.  Says what it is doing on standard error as it goes; the table comes
# on standard output at the end.
#   scripts/bench.sh [BUILD]    the configured build tree (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/need.sh
need qemu-system-arm qemu-system-arm
need gdb-multiarch gdb-multiarch

build=${1:-build}
echo "bench: building efr32sim, the firmware and the speed images in $build/ (a minute the first time)" >&2
cmake --build "$build" -j "$(nproc)" --target bench long_loop_image >"$build/bench-build.log" 2>&1 ||
    { cat "$build/bench-build.log"; exit 1; }
"$build/tools/bench/bench" "$build/firmware/demo.elf" "$build/firmware" "$build/sim/efr32sim" \
    "$build/tools/bench/images"
echo "bench: going back in time, with gdb-multiarch: steps back 10^6, 10^8 and 10^9 cycles into a run," \
    "and the workload with and without its history" >&2
echo
bash tools/history_bench/history_bench.sh "$build/sim/efr32sim" "$build/tools/history_bench/long_loop.elf" \
    "$build/tools/bench/images/workload-efr32.elf"
