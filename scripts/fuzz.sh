#!/usr/bin/env bash
# The longer fuzz run: builds the fuzz targets, fuzzes each (all at once, one
# process each) with its kept corpus under firmware/terminal/fuzz/corpus as
# the corpus directory, then merges that corpus down to the inputs that add
# coverage.  The hand-written seed-* files always stay.  Review and commit the
# corpus changes afterwards like any other.
#   scripts/fuzz.sh [SECONDS [TARGET...]]     default: 60 s, every target
# FUZZ_BUILD names the build directory (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(read_int read_hex read_string dialogue write)

src=firmware/terminal/fuzz
build=${FUZZ_BUILD:-build-fuzz}
source scripts/need.sh
need clang++ "clang libclang-rt-14-dev"
cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# Value profiling steers towards values the code compares against (a number
# built from typed digits, say), at a third of the speed; the merge below
# counts edges only, so what it adds to the kept corpus stays small.
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$build/artifacts/$t" "$src/corpus/$t"
    "$build/$t" -max_total_time="$seconds" -timeout=5 -max_len=256 -use_value_profile=1 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t/" "$src/corpus/$t" >"$build/$t.log" 2>&1 &
    pids+=($!)
done
status=()
for i in "${!targets[@]}"; do
    if wait "${pids[$i]}"; then status+=(ok); else status+=(FAILED); fi
done

# Merging into a directory that already holds the seeds adds only inputs that
# cover something the seeds do not, smallest first.
for t in "${targets[@]}"; do
    merged=$(mktemp -d)
    find "$src/corpus/$t" -maxdepth 1 -type f -name 'seed-*' -exec cp {} "$merged/" \;
    "$build/$t" -merge=1 -timeout=5 -max_len=256 "$merged" "$src/corpus/$t" >"$build/$t.merge.log" 2>&1
    find "$src/corpus/$t" -maxdepth 1 -type f ! -name 'seed-*' -delete
    find "$merged" -maxdepth 1 -type f ! -name 'seed-*' -exec cp {} "$src/corpus/$t/" \;
    rm -rf "$merged"
done

final_stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -1; }
printf '%-12s %-7s %12s %8s %7s %9s\n' target result executions exec/s files bytes
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    files=$(find "$src/corpus/$t" -type f | wc -l)
    bytes=$(find "$src/corpus/$t" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
    printf '%-12s %-7s %12s %8s %7s %9s\n' "$t" "${status[$i]}" \
        "$(final_stat number_of_executed_units "$build/$t.log")" "$(final_stat average_exec_per_sec "$build/$t.log")" \
        "$files" "$bytes"
done
for i in "${!targets[@]}"; do
    [ "${status[$i]}" = ok ] && continue
    echo "${targets[$i]}: see $build/${targets[$i]}.log and $build/artifacts/${targets[$i]}/" >&2
done
[[ " ${status[*]} " != *" FAILED "* ]]
