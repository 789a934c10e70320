#!/usr/bin/env bash
# efr32sim --realtime takes the chip's time on the wall clock; without it
# (for a script, the default) the same run takes a fraction of that.  The
# number is typed six seconds of the chip's after power-on, so that the run
# without pacing, which skips the wait, stays far below it even on a loaded
# machine.
#   realtime.sh EFR32SIM IMAGE.elf
set -u
sim=$1 elf=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'delay 114000000\nsend "42\\r"\n' >"$work/script"
source "$(dirname "$0")/../../../scripts/report.sh"

# run ARGS...: prints the wall time in ms and the cycles the end line names.
run() {
    local t0 t1
    t0=$(date +%s%N)
    "$sim" "$@" --script "$work/script" "$elf" >"$work/out" 2>"$work/err"
    local status=$?
    t1=$(date +%s%N)
    [ "$status" = 0 ] || { fail "efr32sim $* exits with 0 (got $status)"; sed 's/^/    | /' "$work/err"; }
    echo "$(( (t1 - t0) / 1000000 )) $(sed -n 's/.* after \([0-9]*\) cycles$/\1/p' "$work/err")"
}

read -r paced cycles < <(run --realtime)
chip_ms=$(( cycles / 19000 ))
if [ -n "$cycles" ] && [ "$paced" -ge "$chip_ms" ]; then
    ok "--realtime: ${paced} ms for ${cycles} cycles (${chip_ms} ms of the chip's)"
else
    fail "--realtime: ${paced} ms for ${cycles:-?} cycles (${chip_ms} ms of the chip's)"
fi
read -r fast cycles2 < <(run)
if [ "$cycles2" = "$cycles" ] && [ "$fast" -lt $(( chip_ms / 2 )) ]; then
    ok "without it: ${fast} ms, the same ${cycles2} cycles"
else
    fail "without it: ${fast} ms for ${cycles2:-?} cycles (paced: ${cycles})"
fi
summary
