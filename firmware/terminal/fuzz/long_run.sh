#!/usr/bin/env bash
# The longer fuzz run behind `make fuzz`: fuzzes the targets at once, one
# process each, from a working copy of their kept corpus, shows how far they
# are while they run, then adds to the kept corpus the inputs that cover
# something it does not.  Nothing kept is deleted or changed, unless
# FUZZ_MINIMISE=1 asks to merge the kept corpus down to the smallest set
# with the same coverage (the hand-written seed-* files always stay).
#   long_run.sh BINARY_DIR CORPUS_ROOT SECONDS TARGET...
set -euo pipefail
bin=$1 corpus=$2 seconds=$3
shift 3
targets=("$@")
minimise=${FUZZ_MINIMISE:-0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Value profiling steers towards values the code compares against (a number
# built from typed digits, say), at a third of the speed; the merge counts
# edges only, so what it adds to the kept corpus stays small.
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$bin/artifacts/$t" "$corpus/$t" "$work/$t"
    cp -r "$corpus/$t"/. "$work/$t"/
    "$bin/$t" -max_total_time="$seconds" -timeout=5 -max_len=256 -use_value_profile=1 -print_final_stats=1 \
        -artifact_prefix="$bin/artifacts/$t/" "$work/$t" >"$bin/$t.log" 2>&1 &
    pids+=($!)
done

# The newest status line of a target's log: "read_int 116k (114)", its
# runs so far and the edges they cover.
status_of() {
    local s
    s=$(grep -aE '^#[0-9]+' "$bin/$1.log" 2>/dev/null | tail -n 1 | sed -nE 's/^#([0-9]+).*cov: ([0-9]+).*/\1 \2/p')
    if [ -z "$s" ]; then echo "$1 starting"; return; fi
    awk -v t="$1" '{ r = $1 >= 10000 ? int($1 / 1000) "k" : $1; printf "%s %s (%s)", t, r, $2 }' <<<"$s"
}
running() {
    local p
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done
    return 1
}
every=$(( seconds / 6 )); [ "$every" -lt 1 ] && every=1; [ "$every" -gt 10 ] && every=10
echo "fuzz: ${targets[*]}, $seconds s each, at once; progress every $every s"
start=$SECONDS
while running; do
    sleep "$every"
    elapsed=$((SECONDS - start))
    if [ "$elapsed" -lt "$seconds" ]; then line="fuzz: $elapsed of $seconds s"; else line="fuzz: finishing"; fi
    line+=", runs (edges covered):"
    for t in "${targets[@]}"; do line+=" $(status_of "$t"),"; done
    echo "${line%,}"
done
status=()
for i in "${!targets[@]}"; do
    if wait "${pids[$i]}"; then status+=(ok); else status+=(FAILED); fi
done

count() { find "$1" -maxdepth 1 -type f | wc -l; }
declare -A before
for t in "${targets[@]}"; do
    before[$t]=$(count "$corpus/$t")
    if [ "$minimise" = 1 ]; then
        # Into a directory that holds only the seeds: what the seeds do not
        # cover comes in, smallest first; that set replaces the rest.
        merged="$work/$t.merged"
        mkdir "$merged"
        find "$corpus/$t" -maxdepth 1 -type f -name 'seed-*' -exec cp {} "$merged/" \;
        "$bin/$t" -merge=1 -timeout=5 -max_len=256 "$merged" "$corpus/$t" "$work/$t" >"$bin/$t.merge.log" 2>&1
        find "$corpus/$t" -maxdepth 1 -type f ! -name 'seed-*' -delete
        find "$merged" -maxdepth 1 -type f ! -name 'seed-*' -exec cp {} "$corpus/$t/" \;
    else
        # Only what adds coverage to the kept corpus comes in.
        "$bin/$t" -merge=1 -timeout=5 -max_len=256 "$corpus/$t" "$work/$t" >"$bin/$t.merge.log" 2>&1
    fi
done

final_stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -1; }
printf '%-12s %-7s %12s %8s %14s\n' target result executions exec/s "kept files"
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    printf '%-12s %-7s %12s %8s %14s\n' "$t" "${status[$i]}" \
        "$(final_stat number_of_executed_units "$bin/$t.log")" "$(final_stat average_exec_per_sec "$bin/$t.log")" \
        "${before[$t]} -> $(count "$corpus/$t")"
done
for i in "${!targets[@]}"; do
    [ "${status[$i]}" = ok ] && continue
    echo "${targets[$i]}: see $bin/${targets[$i]}.log and $bin/artifacts/${targets[$i]}/" >&2
done
[[ " ${status[*]} " != *" FAILED "* ]]
