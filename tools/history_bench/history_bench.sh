#!/usr/bin/env bash
# The figures of going back in time, measured on the simulator a person runs
# and with gdb-multiarch as a person uses it:
#  - the time gdb takes for reverse-stepi and reverse-next with the board
#    stopped 10^6, 10^8 and 10^9 cycles into a compute-bound run (long_loop.c),
#    each the first step back from where the run stopped;
#  - what recording costs a compute-bound image (make bench: the workload):
#    the run under --gdb with its history and with --history 0, median of
#    five each;
#  - the memory the checkpoints take, from `monitor history`.
#   history_bench.sh EFR32SIM LONG_LOOP.elf COMPUTE.elf [CYCLES...]
# CYCLES: the depths to measure at (default 1000000 100000000 1000000000).
set -u
sim=${1:?efr32sim} loop=${2:?long_loop.elf} compute=${3:?compute.elf}
shift 3
depths=("$@")
[ ${#depths[@]} -eq 0 ] && depths=(1000000 100000000 1000000000)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/need.sh"
need gdb-multiarch gdb-multiarch

work=$(mktemp -d)
sim_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'; }

# session DEPTH COMMAND: the run stopped at DEPTH cycles, then gdb's COMMAND
# timed; prints the milliseconds, and leaves `monitor history` in gdb.out.
session() {
    local depth=$1 command=$2 port
    "$sim" --gdb 0 --gdb-wait --max-cycles "$depth" -q "$loop" </dev/null >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    # A simulator that waits for a debugger that never came would be waited
    # for without end: no port, no session.
    for _ in $(seq 600); do grep -q "gdb server on" "$work/sim.err" 2>/dev/null && break; sleep 0.05; done
    port=$(grep -o 'gdb server on 127.0.0.1:[0-9]*' "$work/sim.err" | sed 's/.*://')
    if [ -z "$port" ]; then
        echo "history_bench: the simulator did not announce its gdb server within 30 s:" >&2
        sed 's/^/    /' "$work/sim.err" >&2
        kill "$sim_pid" 2>/dev/null  # this runs in $(...), where the EXIT trap does not
        exit 1
    fi
    timeout 600 gdb-multiarch -batch -nx -ex "set pagination off" -ex "target remote 127.0.0.1:$port" \
        -ex "continue" -ex 'printf "cycles-reached\n"' \
        -ex "shell date +T%s%N" -ex "$command" -ex "shell date +T%s%N" -ex "monitor history" -ex "kill" \
        "$loop" >"$work/gdb.out" 2>&1
    # gdb's kill ends the simulator; one still there after gdb has gone
    # would hold the bench for ever.
    for _ in $(seq 200); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$sim_pid" 2>/dev/null; then
        echo "history_bench: the simulator outlived gdb's kill at $depth cycles; gdb said:" >&2
        sed 's/^/    /' "$work/gdb.out" >&2
        kill "$sim_pid" 2>/dev/null
        exit 1
    fi
    wait "$sim_pid" 2>/dev/null
    sim_pid=""
    mapfile -t t < <(grep -o '^T[0-9]*' "$work/gdb.out" | tr -d T)
    if [ ${#t[@]} -ne 2 ] || ! grep -q "cycles-reached" "$work/gdb.out"; then
        echo "history_bench: the session at $depth cycles did not go as planned:" >&2
        sed 's/^/    /' "$work/gdb.out" >&2
        exit 1
    fi
    ms "${t[0]}" "${t[1]}"
}

# at DEPTH: one instruction back and one line back, each the first move
# back from where the run stopped, in a session of its own.
at() {
    local stepi next kb checkpoints
    stepi=$(session "$1" reverse-stepi) || exit 1
    next=$(session "$1" reverse-next) || exit 1
    checkpoints=$(grep -o '[0-9]* checkpoints\? (' "$work/gdb.out" | grep -o '[0-9]*')
    kb=$(grep -o 'checkpoints\? ([0-9]* KB)' "$work/gdb.out" | grep -o '[0-9]*')
    # The first checkpoint holds all of RAM (256 KB); the others its changed pages.
    printf '| %s cycles into the run | %s ms | %s ms | %s checkpoints, %s KB: %s KB each after the first |\n' "$1" \
        "$stepi" "$next" "$checkpoints" "$kb" "$(awk -v k="$kb" -v n="$checkpoints" 'BEGIN { printf "%.1f", (k - 256) / (n - 1) }')"
}

echo "| Stopped at | reverse-stepi | reverse-next | History kept |"
echo "|---|---|---|---|"
for d in "${depths[@]}"; do at "$d"; done

# The compute-bound image as a process, with and without its history.  A
# run that fails (a missing image among them) is no time at all.
run_time() {
    local start end status
    start=$(date +%s%N)
    "$sim" --gdb 0 --history "$1" -q "$compute" </dev/null >/dev/null 2>"$work/run.err"; status=$?
    end=$(date +%s%N)
    if [ "$status" -ne 0 ]; then
        echo "history_bench: $compute with --history $1 exited $status:" >&2
        sed 's/^/    /' "$work/run.err" >&2
        exit 1
    fi
    echo $((end - start))
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
with=() without=()
for _ in 1 2 3 4 5; do
    t=$(run_time 0) || exit 1
    without+=("$t")
    t=$(run_time 64) || exit 1
    with+=("$t")
done
w=$(median "${with[@]}") wo=$(median "${without[@]}")
echo
echo "| Run, median of 5 | Without history | With history | Recording costs |"
echo "|---|---|---|---|"
printf '| %s under --gdb | %s ms | %s ms | %s %% |\n' "$(basename "$compute")" \
    "$(ms 0 "$wo")" "$(ms 0 "$w")" "$(awk -v a="$wo" -v b="$w" 'BEGIN { printf "%+.1f", 100 * (b - a) / a }')"
