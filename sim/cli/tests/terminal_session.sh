#!/usr/bin/env bash
# The simulator as a person uses it: in a real terminal (tmux), typing at
# the prompt, and over a pseudo-terminal with picocom.
set -u
sim=$1 elf=$2
source "$(dirname "$0")/../../../scripts/need.sh"
need tmux tmux
need picocom picocom
sock="efr32sim-test-$$"
tm() { tmux -L "$sock" "$@"; }
work=$(mktemp -d)
cleanup() { tm kill-server 2>/dev/null; [ -n "${sim_pid:-}" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
passes=0 failures=0
ok() { echo "ok   $1"; passes=$((passes+1)); }
fail() { echo "FAIL $1"; [ -n "${2:-}" ] && sed 's/^/    | /' <<<"$2"; failures=$((failures+1)); }

# Waits up to 10 s until the pane of session $1 shows the fixed text $2
# (capture-pane drops trailing blanks, so $2 must not end in one).
wait_screen() {
    local i
    for i in $(seq 100); do
        tm capture-pane -t "$1" -p 2>/dev/null | grep -qF -- "$2" && return 0
        sleep 0.1
    done
    return 1
}
screen() { tm capture-pane -t "$1" -p; }

# One server for the whole test: with its last session gone a tmux server
# exits, and a session started while it does so is lost with it.
tm new-session -d -s keeper "sleep 600"

# The shell after the simulator: its exit status and the terminal's modes,
# each line written whole by one echo, the modes last, so that once "modes:"
# is on the screen everything checked is.
after='echo "exit=$?"; echo "modes: $(stty -a | tr " " "\n" | grep -E "^-?(icanon|echo)$" | tr "\n" " ")"; sleep 60'

# ---- 1. the run command in a terminal: type a number, see the dialogue ----------
tm new-session -d -s run -x 120 -y 30 "$sim $elf; $after"
if wait_screen run "Enter a number:"; then ok "prompt shown"; else fail "prompt shown" "$(screen run)"; fi
tm send-keys -t run -l -- "-12"
if wait_screen run "Enter a number: -12"; then ok "keys echoed as typed"; else fail "keys echoed as typed" "$(screen run)"; fi
tm send-keys -t run Enter
if wait_screen run "modes: "; then
    out=$(screen run)
    want=$'Enter a number: -12\nBefore calling function: n = -12\n   Within function: n = -7\nAfter  calling function: n = -7'
    if grep -qF -- "$want" <<<"$out"; then ok "dialogue on screen"; else fail "dialogue on screen" "$out"; fi
    if grep -qE "^efr32sim: halted in an endless loop at 0x[0-9A-F]{8} \(main\+[0-9]+\) after [0-9]+ cycles$" <<<"$out"; then
        ok "end state reported"
    else
        fail "end state reported" "$out"
    fi
    if grep -qxF "exit=0" <<<"$out"; then ok "exit status 0"; else fail "exit status 0" "$out"; fi
    if grep -qE "^modes: icanon echo" <<<"$out"; then ok "terminal restored"; else fail "terminal restored" "$out"; fi
else
    fail "the dialogue ends and the shell comes back" "$(screen run)"
fi
tm kill-session -t run

# ---- 2. Ctrl-] quits in the middle, and the terminal comes back ----------------------
tm new-session -d -s quit -x 160 -y 30 "$sim $elf; $after"
wait_screen quit "Enter a number:" >/dev/null
tm send-keys -t quit -l -- "12"
wait_screen quit "Enter a number: 12" >/dev/null
tm send-keys -t quit C-]
if wait_screen quit "modes: "; then
    out=$(screen quit)
    # On a line of its own, after the echo that left the line open; and the
    # state the firmware was in.
    quit_line="^efr32sim: quit \(Ctrl-\]\) while the firmware waited for input at 0x[0-9A-F]{8} \(ReadChar\+[0-9]+\), after [0-9]+ cycles$"
    if grep -qxF "Enter a number: 12" <<<"$out" && grep -qE "$quit_line" <<<"$out" && grep -qxF "exit=0" <<<"$out" &&
       grep -qE "^modes: icanon echo" <<<"$out" && ! grep -qF "Before calling" <<<"$out"; then
        ok "Ctrl-] quits on a line of its own, says where, and restores the terminal"
    else
        fail "Ctrl-] quits on a line of its own, says where, and restores the terminal" "$out"
    fi
else
    fail "Ctrl-] quits" "$(screen quit)"
fi
tm kill-session -t quit

# ---- 3. over a pseudo-terminal with picocom ---------------------------------------
"$sim" --pty "$elf" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
pty=""
for _ in $(seq 100); do
    pty=$(sed -n 's/^efr32sim: USART0 is on \(\/dev\/[^ ]*\) .*/\1/p' "$work/sim.out" 2>/dev/null)
    [ -n "$pty" ] && break
    sleep 0.1
done
if [ -z "$pty" ]; then
    fail "pseudo-terminal path printed" "$(cat "$work/sim.out" "$work/sim.err")"
else
    ok "pseudo-terminal path printed ($pty)"
    if grep -qF "the core waits at reset until a terminal opens it" "$work/sim.out"; then
        ok "the path's line says that the core waits"
    else
        fail "the path's line says that the core waits" "$(cat "$work/sim.out")"
    fi
    # Nothing has run yet: no end line, no bytes lost to a port nobody has open.
    sleep 0.3
    if [ ! -s "$work/sim.err" ]; then ok "held at reset"; else fail "held at reset" "$(cat "$work/sim.err")"; fi
    tm new-session -d -s pico -x 120 -y 30 "picocom -q -b 115200 $pty; sleep 60"
    if wait_screen pico "Enter a number:"; then ok "picocom shows the prompt"; else fail "picocom shows the prompt" "$(screen pico)"; fi
    tm send-keys -t pico -l -- "42"
    tm send-keys -t pico Enter
    if wait_screen pico "After  calling function: n = 47"; then
        out=$(screen pico)
        want=$'Enter a number: 42\nBefore calling function: n = 42\n   Within function: n = 47\nAfter  calling function: n = 47'
        if grep -qF -- "$want" <<<"$out"; then ok "dialogue through picocom"; else fail "dialogue through picocom" "$out"; fi
    else
        fail "dialogue through picocom" "$(screen pico; cat "$work/sim.err")"
    fi
    tm send-keys -t pico C-a C-x
    kill -INT "$sim_pid"
    wait "$sim_pid"; status=$?
    if [ "$status" -eq 0 ] && grep -qF "halted in an endless loop" "$work/sim.err"; then
        ok "simulator ends cleanly on Ctrl-C"
    else
        fail "simulator ends cleanly on Ctrl-C (status $status)" "$(cat "$work/sim.err")"
    fi
    sim_pid=""
fi

# ---- 4. Ctrl-C before any terminal opened the port, held and not held -------------
# pty_run NAME ARGS...: the simulator on a pseudo-terminal nobody opens,
# ended by SIGINT once it has had time to run; its last line in $last.
pty_run() {
    local name=$1
    shift
    "$sim" --pty "$@" "$elf" >"$work/$name.out" 2>"$work/$name.err" &
    local pid=$!
    for _ in $(seq 100); do grep -qsF "USART0 is on" "$work/$name.out" && break; sleep 0.1; done
    sleep 0.5
    kill -INT "$pid"
    wait "$pid"; pty_status=$?
    last=$(tail -n 1 "$work/$name.err")
}
pty_run held
if [ "$pty_status" -eq 0 ] && grep -qE "^efr32sim: ended at reset \(a stop signal\), before a terminal opened /dev/" <<<"$last"; then
    ok "held at reset until Ctrl-C"
else
    fail "held at reset until Ctrl-C (status $pty_status)" "$(cat "$work/held.out" "$work/held.err")"
fi
pty_run at_once --no-wait
if [ "$pty_status" -eq 0 ] && grep -qE "^efr32sim: waiting for input at 0x[0-9A-F]{8} \(ReadChar" <<<"$last" &&
   ! grep -qF "the core waits" "$work/at_once.out"; then
    ok "--no-wait starts the firmware at once"
else
    fail "--no-wait starts the firmware at once (status $pty_status)" "$(cat "$work/at_once.out" "$work/at_once.err")"
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
