#!/usr/bin/env bash
# The simulator as a person uses it: in a real terminal (tmux), typing at
# the prompt, and over a pseudo-terminal with picocom.
set -u
sim=$1 elf=$2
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

# ---- 1. the run command in a terminal: type a number, see the dialogue ----------
tm new-session -d -s run -x 120 -y 30 \
    "$sim $elf; echo \"exit=\$?\"; stty -a | tr ' ' '\n' | grep -E '^-?(icanon|echo)$' | tr '\n' ' '; echo; sleep 60"
if wait_screen run "Enter a number:"; then ok "prompt shown"; else fail "prompt shown" "$(screen run)"; fi
tm send-keys -t run -l -- "-12"
if wait_screen run "Enter a number: -12"; then ok "keys echoed as typed"; else fail "keys echoed as typed" "$(screen run)"; fi
tm send-keys -t run Enter
if wait_screen run "exit=0"; then
    out=$(screen run)
    want=$'Enter a number: -12\nBefore calling function: n = -12\n   Within function: n = -7\nAfter  calling function: n = -7'
    if grep -qF -- "$want" <<<"$out"; then ok "dialogue on screen"; else fail "dialogue on screen" "$out"; fi
    if grep -qF "halted in an endless loop" <<<"$out"; then ok "end state reported"; else fail "end state reported" "$out"; fi
    if grep -qE "(^| )icanon echo" <<<"$out"; then ok "terminal restored"; else fail "terminal restored" "$out"; fi
else
    fail "dialogue ends with exit 0" "$(screen run)"
fi
tm kill-session -t run

# ---- 2. Ctrl-] quits in the middle, and the terminal comes back ----------------------
tm new-session -d -s quit -x 120 -y 30 \
    "$sim $elf; echo \"exit=\$?\"; stty -a | tr ' ' '\n' | grep -E '^-?(icanon|echo)$' | tr '\n' ' '; echo; sleep 60"
wait_screen quit "Enter a number:" >/dev/null
tm send-keys -t quit -l -- "12"
wait_screen quit "Enter a number: 12" >/dev/null
tm send-keys -t quit C-]
if wait_screen quit "exit=0"; then
    out=$(screen quit)
    if grep -qF "quit (Ctrl-])" <<<"$out" && grep -qE "(^| )icanon echo" <<<"$out" && ! grep -qF "Before calling" <<<"$out"; then
        ok "Ctrl-] quits and restores the terminal"
    else
        fail "Ctrl-] quits and restores the terminal" "$out"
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
    pty=$(sed -n 's/^efr32sim: USART0 is on \(\/dev\/[^ ]*\) .*/\1/p' "$work/sim.out")
    [ -n "$pty" ] && break
    sleep 0.1
done
if [ -z "$pty" ]; then
    fail "pseudo-terminal path printed" "$(cat "$work/sim.out" "$work/sim.err")"
else
    ok "pseudo-terminal path printed ($pty)"
    tm new-session -d -s pico -x 120 -y 30 "picocom -q -b 115200 $pty; sleep 60"
    # The prompt went out before picocom opened the port; the dialogue
    # continues from what is typed.
    sleep 0.5
    tm send-keys -t pico -l -- "42"
    tm send-keys -t pico Enter
    if wait_screen pico "After  calling function: n = 47"; then
        out=$(screen pico)
        if grep -qF "42" <<<"$out" && grep -qF "Before calling function: n = 42" <<<"$out" &&
           grep -qF "   Within function: n = 47" <<<"$out"; then
            ok "dialogue through picocom"
        else
            fail "dialogue through picocom" "$out"
        fi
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

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
