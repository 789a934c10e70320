#!/usr/bin/env bash
# The simulator as a person uses it: in a real terminal (tmux) and over a
# pseudo-terminal with picocom, paced to the wall clock as interactive runs
# are.  Each kind of firmware echoes what is typed: the polling demo, the
# heartbeat (the receive interrupt, SysTick, WFI between ticks) and the echo
# (the receive interrupt, asleep with nothing else to wake it).  Ctrl-],
# Ctrl-C and SIGTERM end the run in every state (running, asleep, waiting
# for input, waiting for the debugger, held by it, held at reset for a
# terminal program) with one end line, their own exit status and the
# terminal restored.
#   terminal_session.sh EFR32SIM DEMO.elf TEST_IMAGES_DIR
set -u
sim=$1 demo=$2 images=${3:-}
source "$(dirname "$0")/../../../scripts/need.sh"
need tmux tmux
need picocom picocom
[ -n "$images" ] || { echo "usage: terminal_session.sh EFR32SIM DEMO.elf TEST_IMAGES_DIR"; exit 2; }
sock="efr32sim-test-$$"
tm() { tmux -L "$sock" "$@"; }
work=$(mktemp -d)
pids=()
cleanup() {
    tm kill-server 2>/dev/null
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/../../../scripts/report.sh"

# Waits up to 15 s until the pane of session $1 shows the fixed text $2
# (capture-pane drops trailing blanks, so $2 must not end in one).
wait_screen() {
    local i
    for i in $(seq 150); do
        tm capture-pane -t "$1" -p 2>/dev/null | grep -qF -- "$2" && return 0
        sleep 0.1
    done
    return 1
}
screen() { tm capture-pane -t "$1" -p; }
# The simulator in session $1: the child of the pane's shell.
sim_pid() { pgrep -P "$(tm display -p -t "$1" '#{pane_pid}')" | head -1; }

# One server for the whole test: with its last session gone a tmux server
# exits, and a session started while it does so is lost with it.
tm new-session -d -s keeper "sleep 900"

# The shell after the simulator: its exit status and the terminal's modes,
# each line written whole by one echo, the modes last, so that once "modes:"
# is on the screen everything checked is.
after='echo "exit=$?"; echo "modes: $(stty -a | tr " " "\n" | grep -E "^-?(icanon|echo)$" | tr "\n" " ")"; sleep 120'
# in_terminal NAME ARGS...: the simulator in a terminal of its own.
in_terminal() {
    local name=$1
    shift
    tm new-session -d -s "$name" -x 200 -y 30 "$sim $*; $after"
}
# ended NAME WHAT STATUS LINE: the run in NAME ended, with LINE (an ERE) as the
# simulator's last line, exit STATUS and the terminal's modes restored.
ended() {
    local name=$1 what=$2 status=$3 line=$4 out
    if ! wait_screen "$name" "modes: "; then
        fail "$what: the shell comes back" "$(screen "$name")"
        return
    fi
    out=$(screen "$name")
    if grep -B1 -xF "exit=$status" <<<"$out" | head -1 | grep -qE -- "^$line\$" &&
       [ "$(grep -c '^efr32sim: .* after [0-9]* cycles' <<<"$out")" -eq 1 ] && grep -qE "^modes: icanon echo" <<<"$out"; then
        ok "$what"
    else
        fail "$what" "$out"
    fi
    tm kill-session -t "$name"
}
at='at 0x[0-9A-F]{8} \(([A-Za-z_]+)(\+[0-9]+)?\)'

# ---- 1. a terminal: each kind of firmware echoes what is typed --------------------------
in_terminal demo "$demo"
if wait_screen demo "Enter a number:"; then ok "demo: prompt shown"; else fail "demo: prompt shown" "$(screen demo)"; fi
if screen demo | grep -qxF "efr32sim: USART0 on this terminal at 115200 8N1, paced to the wall clock; Ctrl-] quits"; then
    ok "the start line says the run is paced to the wall clock"
else
    fail "the start line says the run is paced to the wall clock" "$(screen demo)"
fi
tm send-keys -t demo -l -- "-12"
if wait_screen demo "Enter a number: -12"; then ok "demo: keys echoed as typed"; else fail "demo: keys echoed as typed" "$(screen demo)"; fi
tm send-keys -t demo Enter
if wait_screen demo "modes: "; then
    want=$'Enter a number: -12\nBefore calling function: n = -12\n   Within function: n = -7\nAfter  calling function: n = -7'
    if grep -qF -- "$want" <<<"$(screen demo)"; then ok "demo: dialogue on screen"; else fail "demo: dialogue on screen" "$(screen demo)"; fi
fi
ended demo "demo: the end state, exit 0, the terminal restored" 0 "efr32sim: halted in an endless loop $at after [0-9]+ cycles"

in_terminal heartbeat "$images/heartbeat.elf"
wait_screen heartbeat "heartbeat" >/dev/null
tm send-keys -t heartbeat -l -- "abc"
if wait_screen heartbeat "ABC"; then ok "heartbeat: echoed from the receive interrupt between ticks"; else fail "heartbeat: echoed" "$(screen heartbeat)"; fi
tm send-keys -t heartbeat C-]
ended heartbeat "heartbeat: Ctrl-] quits" 0 "efr32sim: quit \(Ctrl-\]\) while the core was asleep $at, after [0-9]+ cycles"

in_terminal echo "$images/echo.elf"
wait_screen echo "echo" >/dev/null
tm send-keys -t echo -l -- "hi"
if wait_screen echo "hi"; then ok "echo: echoed from the receive interrupt"; else fail "echo: echoed" "$(screen echo)"; fi
tm send-keys -t echo C-c
ended echo "echo: Ctrl-C ends" 130 "efr32sim: ended by SIGINT while the firmware waited for input $at, after [0-9]+ cycles"

# ---- 2. Ctrl-], Ctrl-C and SIGTERM in each state, at a terminal -----------------------------
# state|the simulator's arguments|on the screen once there|what the end line says of it
states=$(cat <<ROWS
running|$images/busy.elf|busy|the firmware was running $at
asleep|$images/heartbeat.elf|heartbeat|the core was asleep $at
waiting_for_input|$demo|Enter a number:|the firmware waited for input $at
waiting_for_the_debugger|--gdb 0 --gdb-wait $demo|the core waits for the debugger|the core waited $at for the debugger
held_by_the_debugger|--gdb 0 --gdb-wait $demo|debugger attached|the debugger held the core $at
ROWS
)
# key|how it is sent|status|what the end line says ended the run
keys=$(cat <<'ROWS'
ctrl_bracket|C-]|0|quit \(Ctrl-\]\)
ctrl_c|C-c|130|ended by SIGINT
sigterm|TERM|143|ended by SIGTERM
ROWS
)
while IFS='|' read -r state args shown doing; do
    # The three keys at once, a session each.
    while IFS='|' read -r key _ _ _; do in_terminal "$state-$key" "$args"; done <<<"$keys"
    while IFS='|' read -r key send status what; do
        name=$state-$key
        if [ "$state" = held_by_the_debugger ]; then
            # A debugger that attaches and says nothing: the core stays held.
            wait_screen "$name" "gdb server on 127.0.0.1:" >/dev/null
            port=$(screen "$name" | sed -n 's/.*gdb server on 127\.0\.0\.1:\([0-9]*\).*/\1/p' | head -1)
            exec 7<>"/dev/tcp/127.0.0.1/$port"
        fi
        if ! wait_screen "$name" "$shown"; then
            fail "$state, $key: the state is reached" "$(screen "$name")"
            continue
        fi
        sleep 0.3  # past the last byte of the prompt, into the wait
        if [ "$send" = TERM ]; then kill -TERM "$(sim_pid "$name")"; else tm send-keys -t "$name" "$send"; fi
        ended "$name" "$state, $key: ends the run, says so and restores the terminal (exit $status)" "$status" \
            "efr32sim: $what while $doing, after [0-9]+ cycles"
        [ "$state" = held_by_the_debugger ] && exec 7>&-
    done <<<"$keys"
done <<<"$states"

# ---- 2b. --pty: the simulator's own terminal takes Ctrl-] ------------------------------------
# Before the terminal program came, while the firmware runs, and lingering
# after its end (the run's own status then).  Other keys are not the
# firmware's: one line says where its terminal is.
# name|the simulator's arguments|on the screen once there|status|the simulator's last line
while IFS='|' read -r name args shown status line; do
    in_terminal "$name" "$args"
    if ! wait_screen "$name" "$shown"; then
        fail "$name: the state is reached" "$(screen "$name")"
        continue
    fi
    sleep 0.3
    if [ "$name" = pty_own_held ]; then
        tm send-keys -t "$name" -l -- "x"
        if wait_screen "$name" "efr32sim: what is typed here goes nowhere: the firmware's terminal is /dev/pts/"; then
            ok "$name: a key here says where the firmware's terminal is"
        else
            fail "$name: a key here says where the firmware's terminal is" "$(screen "$name")"
        fi
    fi
    tm send-keys -t "$name" C-]
    ended "$name" "$name: Ctrl-] in the simulator's own terminal ends it (exit $status)" "$status" "$line"
done <<ROWS
pty_own_held|--pty $demo|the core waits at reset|0|efr32sim: quit \(Ctrl-\]\) while the core waited $at for a terminal to open /dev/pts/[0-9]+, after 0 cycles
pty_own_running|--pty --no-wait $images/busy.elf|paced to the wall clock|0|efr32sim: quit \(Ctrl-\]\) while the firmware was running $at, after [0-9]+ cycles
pty_own_lingering|--pty --no-wait $images/systick.elf|stays open; Ctrl-] or Ctrl-C ends|7|efr32sim: the pseudo-terminal stays open; Ctrl-\] or Ctrl-C ends
ROWS

# ---- 2c. the terminal goes away: SIGHUP ------------------------------------------------------
# The window closed in each state: the hang-up ends the run as its SIGHUP,
# whichever of the two the simulator sees first, never as the end of the
# input.  A shell that outlives the window keeps the status and the lines.
# The sanitized build's leak check stops the process under ptrace at exit,
# and a second hang-up arriving then has been seen to leave it spinning for
# good (LeakSanitizer's, not the simulator's: the user's build has none);
# the leak check has nothing to do with this case, so it is off here.
# name|the simulator's arguments|on the screen once there|what the end line says of it
while IFS='|' read -r name args shown doing; do
    rm -f "$work/$name.status"
    tm new-session -d -s "$name" -x 200 -y 30 \
        "bash -c 'trap : HUP; ASAN_OPTIONS=detect_leaks=0 $sim $args 2>$work/$name.err; echo \$? >$work/$name.status'; sleep 10"
    if ! wait_screen "$name" "$shown"; then
        fail "$name: the state is reached" "$(screen "$name")"
        tm kill-session -t "$name"
        continue
    fi
    sleep 0.3
    tm kill-session -t "$name"
    # The sanitized build takes a moment to exit; under a loaded host, longer.
    for _ in $(seq 300); do [ -s "$work/$name.status" ] && break; sleep 0.1; done
    got=$(cat "$work/$name.status" 2>/dev/null)
    if [ "$got" = 129 ] && tail -n 1 "$work/$name.err" | tr -d "\r" | grep -qxE -- "efr32sim: ended by SIGHUP while $doing, after [0-9]+ cycles"; then
        ok "$name: the window closed: ended by SIGHUP (exit 129)"
    else
        fail "$name: the window closed: ended by SIGHUP (exit ${got:-none}, wanted 129)" "$(cat "$work/$name.err")"
    fi
done <<ROWS
hup_waiting_for_input|$demo|Enter a number:|the firmware waited for input $at
hup_asleep|$images/heartbeat.elf|heartbeat|the core was asleep $at
hup_pty_held|--pty $demo|the core waits at reset|the core waited $at for a terminal to open /dev/pts/[0-9]+
ROWS

# ---- 3. a pseudo-terminal with picocom --------------------------------------------------------
# pty_start NAME IMAGE ARGS...: the simulator on a pseudo-terminal, in the
# background; sets $pty and $pid.
pty_start() {
    local name=$1 image=$2
    shift 2
    "$sim" --pty "$@" "$image" >"$work/$name.out" 2>"$work/$name.err" &
    pid=$!
    pids+=("$pid")
    pty=""
    for _ in $(seq 150); do
        pty=$(sed -n 's/^efr32sim: USART0 is on \(\/dev\/[^ ]*\) .*/\1/p' "$work/$name.out" 2>/dev/null)
        [ -n "$pty" ] && return 0
        sleep 0.1
    done
    fail "$name: the pseudo-terminal's path is printed" "$(cat "$work/$name.out" "$work/$name.err")"
    return 1
}
# pty_end NAME SIGNAL STATUS LINE: SIGNAL to the simulator; it exits with
# STATUS and LINE (an ERE) is its last line.
pty_end() {
    local name=$1 signal=$2 status=$3 line=$4 got
    kill "-$signal" "$pid"
    wait "$pid"; got=$?
    if [ "$got" -eq "$status" ] && tail -n 1 "$work/$name.err" | grep -qxE -- "$line"; then
        ok "$name: SIG$signal ends it (exit $status)"
    else
        fail "$name: SIG$signal ends it (exit $got, wanted $status)" "$(cat "$work/$name.out" "$work/$name.err")"
    fi
}
picocom_on() { tm new-session -d -s "$1" -x 120 -y 30 "picocom -q -b 115200 $pty; sleep 120"; }

if pty_start pty_demo "$demo"; then
    want="efr32sim: USART0 is on $pty (115200 8N1; picocom -b 115200 $pty), paced to the wall clock; the core waits at reset until a terminal opens it"
    if grep -qxF -- "$want" "$work/pty_demo.out"; then ok "the path's line: the pacing, and that the core waits"; else fail "the path's line" "$(cat "$work/pty_demo.out")"; fi
    # Nothing has run yet: no end line, no bytes lost to a port nobody has open.
    sleep 0.3
    if [ ! -s "$work/pty_demo.err" ]; then ok "held at reset"; else fail "held at reset" "$(cat "$work/pty_demo.err")"; fi
    picocom_on pico_demo
    if wait_screen pico_demo "Enter a number:"; then ok "picocom shows the prompt"; else fail "picocom shows the prompt" "$(screen pico_demo)"; fi
    tm send-keys -t pico_demo -l -- "42"
    tm send-keys -t pico_demo Enter
    want=$'Enter a number: 42\nBefore calling function: n = 42\n   Within function: n = 47\nAfter  calling function: n = 47'
    if wait_screen pico_demo "After  calling function: n = 47" && grep -qF -- "$want" <<<"$(screen pico_demo)"; then
        ok "demo: the dialogue through picocom"
    else
        fail "demo: the dialogue through picocom" "$(screen pico_demo; cat "$work/pty_demo.err")"
    fi
    tm send-keys -t pico_demo C-a C-x
    # The firmware has ended: the run's own status, after the line that ended it.
    pty_end pty_demo INT 0 "efr32sim: the pseudo-terminal stays open; Ctrl-C ends"
    if grep -qF "halted in an endless loop" "$work/pty_demo.err"; then ok "demo: the end state reported"; else fail "demo: the end state reported" "$(cat "$work/pty_demo.err")"; fi
fi

# image|typed|echoed|signal|status|what the end line says
while IFS='|' read -r image typed echoed signal status what; do
    name=pty_$image
    pty_start "$name" "$images/$image.elf" || continue
    picocom_on "pico_$image"
    wait_screen "pico_$image" "$image" >/dev/null
    tm send-keys -t "pico_$image" -l -- "$typed"
    if wait_screen "pico_$image" "$echoed"; then ok "$image: echoed through picocom"; else fail "$image: echoed through picocom" "$(screen "pico_$image")"; fi
    sleep 0.3
    pty_end "$name" "$signal" "$status" "efr32sim: $what, after [0-9]+ cycles"
    tm kill-session -t "pico_$image"
done <<ROWS
heartbeat|abc|ABC|TERM|143|ended by SIGTERM while the core was asleep $at
echo|hi|hi|INT|130|ended by SIGINT while the firmware waited for input $at
ROWS

# With no terminal program: held at reset, or (--no-wait) running at once.
if pty_start pty_held "$demo"; then
    sleep 0.5
    pty_end pty_held INT 130 "efr32sim: ended by SIGINT while the core waited $at for a terminal to open $pty, after 0 cycles"
fi
# With --gdb-wait the debugger holds the core, not the terminal program.
if pty_start pty_gdb_wait "$demo" --gdb 0 --gdb-wait; then
    want="efr32sim: USART0 is on $pty (115200 8N1; picocom -b 115200 $pty), paced to the wall clock"
    if grep -qxF -- "$want" "$work/pty_gdb_wait.out"; then ok "--gdb-wait: the path's line"; else fail "--gdb-wait: the path's line" "$(cat "$work/pty_gdb_wait.out")"; fi
    pty_end pty_gdb_wait INT 130 "efr32sim: ended by SIGINT while the core waited $at for the debugger, after 0 cycles"
fi
if pty_start pty_at_once "$demo" --no-wait; then
    if ! grep -qF "the core waits" "$work/pty_at_once.out"; then ok "--no-wait: the core does not wait"; else fail "--no-wait: the core does not wait"; fi
    sleep 1.5  # the LFXO's second, paced
    pty_end pty_at_once TERM 143 "efr32sim: ended by SIGTERM while the firmware waited for input $at, after [0-9]+ cycles"
fi

# After the firmware's end the pseudo-terminal stays open, and the wait for
# the signal costs no CPU: with no terminal program (the master hangs up),
# with one whose bytes are read and dropped, and once that one has gone.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
if pty_start pty_linger "$images/fault.elf" --no-wait; then
    for _ in $(seq 100); do grep -qF "stays open" "$work/pty_linger.err" && break; sleep 0.1; done
    for peer in none typing gone; do
        case $peer in
            typing) exec 3<>"$pty"; printf 'typed after the end' >&3 ;;
            gone) exec 3>&- ;;
        esac
        before=$(cpu_ticks "$pid")
        sleep 1
        used=$(( $(cpu_ticks "$pid") - before ))
        if [ "$used" -le 20 ]; then
            ok "lingering ($peer): $used of 100 ticks of CPU in a second"
        else
            fail "lingering ($peer): $used of 100 ticks of CPU in a second" "$(cat "$work/pty_linger.err")"
        fi
    done
    pty_end pty_linger INT 5 "efr32sim: the pseudo-terminal stays open; Ctrl-C ends"
fi

summary
