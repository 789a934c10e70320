#!/usr/bin/env bash
# efr32sim --progress-fd: the board's cycle told while it runs, and a run
# that is the same with it as without.
#   progress.sh CASE EFR32SIM IMAGE.elf
# CASE: paced    lines come while a paced run goes on, at most every 200 ms,
#                the cycle moving on through a wait over idle time, the last
#                one at the end
#       same     a run's output, end line and trace with the option are the
#                run's without it, paced and as fast as it can
#       gdb      under gdb, with the history: the timeline (stops, bytes,
#                cycles) is the one without the option; a line at each stop
#       errors   a descriptor that is not open, or open for reading only; a
#                reader that goes away ends the lines, not the run
set -u
case=$1 sim=$2 elf=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
sim_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/../../../scripts/report.sh"

# The number is typed two seconds of the chip's after power-on: past the
# LFXO's second, a wait over idle time of a second more.
printf 'delay 38000000\nsend "42\\r"\n' >"$work/script"
end_cycles() { sed -n 's/.* after \([0-9]*\) cycles$/\1/p' "$1"; }

# stamped FILE: each line read from standard input, after the wall clock's
# milliseconds when it came.
stamped() {
    local line
    while IFS= read -r line; do echo "$(( $(date +%s%N) / 1000000 )) $line"; done >"$1"
}

case $case in
paced)
    "$sim" --realtime --progress-fd 3 --script "$work/script" "$elf" >"$work/out" 2>"$work/err" 3> >(stamped "$work/lines")
    status=$?
    ended=$(( $(date +%s%N) / 1000000 ))
    for _ in $(seq 50); do [ -s "$work/lines" ] && grep -q stopped "$work/lines" && break; sleep 0.1; done
    [ "$status" = 0 ] && ok "the run ends with 0" || fail "the run ends with 0 (got $status)" "$(cat "$work/err")"
    cycles=$(end_cycles "$work/err")
    # "MS progress cycles=N state=S" to "MS N S".
    sed -E 's/^([0-9]+) progress cycles=([0-9]+) state=(running|stopped)$/\1 \2 \3/' "$work/lines" >"$work/fields"
    if [ "$(grep -cvE '^[0-9]+ [0-9]+ (running|stopped)$' "$work/fields")" = 0 ]; then
        ok "every line is 'progress cycles=N state=running|stopped'"
    else
        fail "every line is 'progress cycles=N state=running|stopped'" "$(cat "$work/lines")"
    fi
    verdict=$(awk -v ended="$ended" -v cycles="$cycles" '
        { n++; ms[n] = $1; c[n] = $2; s[n] = $3 }
        END {
            if (n < 8) { print "only " n " lines in a run of two seconds"; exit }
            if (ended - ms[1] < 1500) { print "the first line came " ended - ms[1] " ms before the end"; exit }
            # At most one every 200 ms: counted over the whole run, as the
            # reader stamps each line late by delays of its own.
            running = 0
            for (i = 1; i <= n; i++) if (s[i] == "running") running++
            if (running > int((ms[n] - ms[1]) / 200) + 2) { print running " lines in " ms[n] - ms[1] " ms"; exit }
            for (i = 2; i <= n; i++) {
                if (c[i] <= c[i-1]) { print "line " i ": the cycle " c[i] " after " c[i-1]; exit }
                if (ms[i] - ms[i-1] > 1000) { print "line " i ": " ms[i] - ms[i-1] " ms after the one before"; exit }
            }
            for (i = 1; i < n; i++) if (s[i] != "running") { print "line " i " says " s[i] " before the end"; exit }
            if (s[n] != "stopped" || c[n] != cycles) { print "the last line: " c[n] " " s[n] ", the end line: " cycles; exit }
            print "ok " n
        }' "$work/fields")
    if [ "${verdict%% *}" = ok ]; then
        ok "${verdict#ok } lines while it ran, 200 ms apart, the cycle moving on, the last at its end ($cycles cycles)"
    else
        fail "lines while it ran: $verdict" "$(cat "$work/lines")"
    fi
    ;;
same)
    # run NAME ARGS...: the run's output, end line and trace, kept as NAME.*
    run() {
        local name=$1
        shift
        "$sim" "$@" --trace-file "$work/$name.trace" --script "$work/script" "$elf" >"$work/$name.out" 2>"$work/$name.err" \
            3>"$work/$name.lines"
    }
    for pacing in --realtime --no-realtime; do
        run plain "$pacing"
        run told "$pacing" --progress-fd 3
        lines=$(wc -l <"$work/told.lines")
        if [ "$lines" -ge 1 ] && [ ! -s "$work/plain.lines" ] && cmp -s "$work/plain.out" "$work/told.out" &&
            cmp -s "$work/plain.err" "$work/told.err" && cmp -s "$work/plain.trace" "$work/told.trace" &&
            [ -s "$work/plain.trace" ]; then
            ok "$pacing: the same output, end line ($(end_cycles "$work/told.err") cycles) and trace ($(wc -l <"$work/told.trace") accesses) with $lines progress lines"
        else
            fail "$pacing: the same output, end line and trace with --progress-fd" \
                "$(diff "$work/plain.err" "$work/told.err"; diff "$work/plain.out" "$work/told.out" | head -5
                   diff "$work/plain.trace" "$work/told.trace" | head -5; echo "$lines lines")"
        fi
    done
    ;;
gdb)
    source "$here/../../../scripts/need.sh"
    need gdb-multiarch gdb-multiarch
    # session NAME ARGS...: paced under gdb, the dialogue run to its end,
    # then the timeline; kept as NAME.*
    session() {
        local name=$1 port i
        shift
        "$sim" --gdb 0 --gdb-wait --realtime "$@" --script "$work/script" "$elf" >"$work/$name.out" 2>"$work/$name.err" &
        sim_pid=$!
        for i in $(seq 200); do grep -q 'gdb server on 127.0.0.1:' "$work/$name.err" 2>/dev/null && break; sleep 0.1; done
        port=$(grep -o 'gdb server on 127.0.0.1:[0-9]*' "$work/$name.err" | head -1 | sed 's/.*://')
        timeout 60 gdb-multiarch -batch -nx -ex "set pagination off" -ex "target remote 127.0.0.1:${port:-1}" \
            -ex continue -ex "monitor timeline" -ex kill "$elf" >"$work/$name.gdb" 2>&1
        wait "$sim_pid"
        sim_pid=""
        sed -n '/^timeline recording=on/,$p' "$work/$name.gdb" | grep -E '^(timeline|in|out|stop) ' >"$work/$name.timeline"
    }
    session plain
    session told --progress-fd 3 3> >(cat >"$work/lines")
    for _ in $(seq 50); do grep -q stopped "$work/lines" 2>/dev/null && break; sleep 0.1; done
    stops=$(grep -c '^stop ' "$work/told.timeline")
    if [ "$stops" -ge 1 ] && [ "$(grep -c '^out ' "$work/told.timeline")" -gt 100 ] &&
        cmp -s "$work/plain.timeline" "$work/told.timeline"; then
        ok "the timeline is the one without it: the same $stops stops, bytes and cycles ($(head -1 "$work/told.timeline"))"
    else
        fail "the timeline is the one without it" "$(diff "$work/plain.timeline" "$work/told.timeline" | head -20; cat "$work/told.gdb")"
    fi
    running=$(grep -c 'state=running$' "$work/lines")
    halted=$(grep '^stop ' "$work/told.timeline" | tail -1 | cut -d' ' -f2)
    if [ "$(head -1 "$work/lines")" = "progress cycles=0 state=stopped" ] && [ "$running" -ge 5 ] &&
        grep -qx "progress cycles=$halted state=stopped" "$work/lines"; then
        ok "held at first (cycle 0), $running lines while it ran, and the stop at cycle $halted"
    else
        fail "held at first, lines while it ran, and the stop at cycle ${halted:-?}" "$(cat "$work/lines")"
    fi
    ;;
errors)
    # expect NAME LINE ARGS...: exit 1 with LINE on standard error, before the run.
    expect() {
        local name=$1 want=$2 got status
        shift 2
        got=$("$sim" "$@" "$elf" 2>&1 >/dev/null)
        status=$?
        if [ "$status" = 1 ] && [ "$got" = "$want" ]; then ok "$name"; else fail "$name: status $status" "$got"; fi
    }
    expect "a descriptor that is not open" "efr32sim: --progress-fd 9: no such open file descriptor" --progress-fd 9 9>&-
    expect "one open for reading only" "efr32sim: --progress-fd 0: open for reading only" --progress-fd 0 </dev/null
    got=$("$sim" --progress-fd x "$elf" 2>&1)
    status=$?
    [ "$status" = 2 ] && [ "$(head -1 <<<"$got")" = 'efr32sim: --progress-fd needs a number from 0 to 2147483647, not "x"' ] &&
        ok "a descriptor that is no number: a usage error" || fail "a descriptor that is no number: status $status" "$got"
    # A reader that takes one line and goes: the run goes on to its end.
    "$sim" --realtime --progress-fd 3 --script "$work/script" "$elf" >"$work/out" 2>"$work/err" 3> >(head -1 >"$work/first")
    status=$?
    if [ "$status" = 0 ] && grep -qx 'efr32sim: --progress-fd 3: its reader has gone; no more progress lines' "$work/err" &&
        grep -q 'halted in an endless loop' "$work/err" && grep -q 'After  calling function: n = 47' "$work/out"; then
        ok "a reader that goes away: one line says so, and the run goes on to its end"
    else
        fail "a reader that goes away: status $status" "$(cat "$work/err")"
    fi
    ;;
esac
summary
