#!/usr/bin/env bash
# Input costs the same per byte however much of it there is: an --input file
# and a script eight times as long take about eight times the host's work,
# not sixty-four.  The work is counted in host instructions (valgrind), which
# another job on the machine does not change, rather than timed.
#   linear_input.sh EFR32SIM IMAGE.elf
set -u
sim=$1 elf=$2
source "$(dirname "$0")/../../../scripts/need.sh"
need valgrind valgrind
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/../../../scripts/report.sh"

# instructions ARGS...: the host instructions of one run of the simulator.
instructions() {
    valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null "$sim" -q "$@" \
        >/dev/null 2>"$work/vg"
    local n
    n=$(sed -n 's/^==[0-9]*== I *refs: *//p' "$work/vg" | tr -d ,)
    if [ -z "$n" ]; then
        fail "valgrind counts a run of $*" "$(tail -5 "$work/vg")"
        n=0
    fi
    echo "$n"
}

# growth NAME BASE SMALL LARGE: the work beyond the base run, LARGE (eight
# times SMALL's input) against SMALL: 8 for a cost per byte, 64 for one that
# grows with what is still queued.  Below 16 passes.
growth() {
    local name=$1 base=$2 small=$3 large=$4
    local ratio
    ratio=$(awk -v b="$base" -v s="$small" -v l="$large" 'BEGIN { if (s <= b) print 999; else printf "%.1f", (l - b) / (s - b) }')
    if awk -v r="$ratio" 'BEGIN { exit !(r < 16) }'; then
        ok "$name: eight times the input, $ratio times the work"
    else
        fail "$name: eight times the input, $ratio times the work (a cost per byte gives 8)" \
            "$(printf 'instructions: base %s, 1x %s, 8x %s' "$base" "$small" "$large")"
    fi
}

# The demo reads one line and halts; the rest of the file still goes over
# the line to a receiver nobody reads.
filler() { head -c "$1" /dev/zero | tr '\0' 'a'; }
printf '42\r' >"$work/line"
{ printf '42\r'; filler 4096; } >"$work/small"
{ printf '42\r'; filler 32768; } >"$work/large"
base=$(instructions --input "$work/line" "$elf")
growth "--input file" "$base" "$(instructions --input "$work/small" "$elf")" \
    "$(instructions --input "$work/large" "$elf")"

# A script that holds every byte back for a delay of its own, after the
# line the demo reads: each is let go from the front of what is held.
script() {
    local i
    printf 'wait\nsend "42\\r"\n'
    for ((i = 0; i < $1; i++)); do printf 'delay 10\nsend "4"\n'; done
}
script 0 >"$work/line.script"
script 2000 >"$work/small.script"
script 16000 >"$work/large.script"
base=$(instructions --script "$work/line.script" "$elf")
growth "--script" "$base" "$(instructions --script "$work/small.script" "$elf")" \
    "$(instructions --script "$work/large.script" "$elf")"

summary
