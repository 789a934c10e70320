#!/usr/bin/env bash
# efr32sim --gdb with gdb-multiarch, as a person would use them.
#   gdb_session.sh CASE EFR32SIM IMAGE.elf
# CASE: session    the guided session (gdb_session.gdb), ended by kill
#       detach     detach mid-dialogue: the firmware finishes on its own
#       typing     break in ReadInt, continue, type at the terminal, continue
#       interrupt  Ctrl-C in gdb while the firmware waits for the terminal
#       attach     attach to a simulator that started without waiting
#       exception  backtrace out of a handler through the frame on PSP
#                  (gdb_exception.gdb), and the system registers
#       own_line   messages of the simulator amid the firmware's bytes
#       watch_peripheral  an access watchpoint on USART0 TXDATA stops at each
#                  byte sent; one on flash that cannot work is refused
#       record     gdb's `record full`, next and reverse-next
#       reverse    the simulator's own history: watch n at the end of the
#                  dialogue, reverse-continue to the store in function (n
#                  back at 42), to main's store, to the start; forward again
#       reverse_steps  reverse-next, -stepi, -finish, -step and -continue
#                  around function, and on past the present
#       typing_in_the_past  keys typed while gdb is idle and the board is in
#                  its past: gdb's next reads still get their own replies
#       not_recorded   --history 0: going back says why it cannot
#       trace      --trace-file of a session that goes back and forth is the
#                  plain run's
#       past_changes  set var and a register in the past, continue to the
#                  breakpoint that is the present, on to the end, and back
#       goto       bt after monitor goto, with gdb's flushes and with
#                  tools/efr32sim.gdb
#       nested     (IMAGE is the test image nested.elf) a backtrace from the
#                  inner handler through both exception frames to main
#       step_wait  next from reset over the LFXO's one-second wait: gdb steps
#                  the loop a piece at a time, and it returns in seconds
#       step_input next in ReadChar with a key typed while gdb holds the core:
#                  it returns with the key, which is echoed
#       step_interrupt  Ctrl-C in gdb while next waits in ReadChar for a key
set -u
case=$1 sim=$2 elf=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
sim_pid="" gdb_pid=""
cleanup() {
    [ -n "$gdb_pid" ] && kill "$gdb_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
    exec 3>&- 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
source "$here/../../../scripts/report.sh"
# A failure shows what gdb and the simulator said.
fail() {
    local f seen=""
    for f in gdb.out sim.out sim.err; do
        [ -f "$work/$f" ] && seen+="--- $f"$'\n'"$(cat "$work/$f")"$'\n'
    done
    report_fail "$1" "$seen"
}
# has FILE TEXT [what]: FILE holds the fixed TEXT.
has() { if grep -qF -- "$2" "$work/$1"; then ok "${3:-$1 has: $2}"; else fail "${3:-$1 has: $2}"; fi; }

source "$here/../../../scripts/need.sh"
need gdb-multiarch gdb-multiarch

# wait_for FILE TEXT: up to 20 s until FILE holds TEXT.
wait_for() {
    local i
    for i in $(seq 200); do
        grep -qF -- "$2" "$work/$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# start_sim ARGS...: the simulator on a port the system picks; sets $port.
# Its input is $stdin (a background job would otherwise get /dev/null).
stdin=/dev/null
start_sim() {
    # Gone first: the background job truncates them only when it starts, and
    # the port of a simulator before this one must not be read for its own.
    rm -f "$work/sim.out" "$work/sim.err"
    "$sim" --gdb 0 "$@" "$elf" <"$stdin" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    wait_for sim.err "gdb server on 127.0.0.1:" || { fail "server announced"; exit 1; }
    port=$(grep -o 'gdb server on 127.0.0.1:[0-9]*' "$work/sim.err" | head -1 | sed 's/.*://')
}

# gdb_batch ARGS...: gdb-multiarch attached to the simulator, in the background.
gdb_timeout=60
gdb_batch() {
    timeout "$gdb_timeout" gdb-multiarch -batch -nx -ex "set pagination off" -ex "target remote 127.0.0.1:$port" "$@" "$elf" \
        >"$work/gdb.out" 2>&1 &
    gdb_pid=$!
}

# finish NAME: both programs end by themselves, the simulator with status 0.
finish() {
    [ -n "$gdb_pid" ] && wait "$gdb_pid"
    gdb_pid=""
    local i
    for i in $(seq 100); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$sim_pid" 2>/dev/null; then fail "$1: the simulator ended"; return; fi
    wait "$sim_pid"; local status=$?; sim_pid=""
    if [ "$status" = 0 ]; then ok "$1: the simulator exits with 0"; else fail "$1: the simulator exits with 0 (got $status)"; fi
}

# A terminal on a FIFO held open here, so that its input never ends.
terminal() {
    mkfifo "$work/tty"
    exec 3<>"$work/tty"
    stdin=$work/tty
}

# calls_from FUNCTION...: gdb's backtrace goes through these functions,
# innermost first, with nothing but inlined helpers (ReadChar's register read)
# before the first.
calls_from() {
    local frames
    frames=$(grep -E '^#[0-9]+ ' "$work/gdb.out" | sed -E 's/^#[0-9]+ +(0x[0-9a-f]+ in )?//; s/ \(.*//' | tr '\n' ' ')
    frames=${frames#efr32::Reg<unsigned char>::read }
    [ "${frames#"$*"}" != "$frames" ]
}

transcript=$'Enter a number: 42\r\nBefore calling function: n = 42\r\n   Within function: n = 47\r\nAfter  calling function: n = 47\r\n\r\n'
whole_transcript() {
    if [ "$(cat "$work/sim.out")" = "$(printf '%s' "$transcript")" ]; then ok "$1"; else fail "$1"; fi
}

printf 'wait\nsend "42\\r"\n' >"$work/input"

case $case in
session)
    start_sim --gdb-wait --script "$work/input"
    # Loopback only: the listening socket is 127.0.0.1's, and no other.
    hexport=$(printf '%04X' "$port")
    listeners=$(awk -v p=":$hexport" '$4 == "0A" && $2 ~ p"$" { print $2 }' /proc/net/tcp /proc/net/tcp6)
    if [ "$listeners" = "0100007F:$hexport" ]; then ok "listens on 127.0.0.1 only"; else fail "listens on 127.0.0.1 only (got: $listeners)"; fi
    gdb_batch -x "$here/../../../tools/efr32sim.gdb" -x "$here/gdb_session.gdb"
    finish session
    has gdb.out "Breakpoint 1, function (value=@0x20001000: 42)"
    has gdb.out '$1 = (int32_t &) @0x20001000: 42' "value is a reference to n's location"
    has gdb.out '$2 = (int32_t *) 0x20001000 <n>' "&n"
    has gdb.out '$3 = 42' "n before the store"
    has gdb.out "Hardware watchpoint 2: n"
    if grep -A4 -F "Old value = 42" "$work/gdb.out" | grep -qF "New value = 47" &&
       grep -A4 -F "New value = 47" "$work/gdb.out" | grep -qE " in function \(|^function \("; then
        ok "the watchpoint sees 42 become 47 in function"
    else
        fail "the watchpoint sees 42 become 47 in function"
    fi
    has gdb.out '$4 = 47' "n after the store"
    if grep -qE '^xpsr +0x[0-9a-f]+ ' "$work/gdb.out"; then ok "xpsr shown"; else fail "xpsr shown"; fi
    if [ "$(grep -cE '^(r[0-9]|r1[0-2]|sp|lr|pc|xpsr) ' "$work/gdb.out")" -ge 17 ] && ! grep -qE '^cpsr' "$work/gdb.out"; then
        ok "M-profile registers, no cpsr"
    else
        fail "M-profile registers, no cpsr"
    fi
    has gdb.out "efr32sim: halted in an endless loop at 0x" "the end of the dialogue is reported"
    has gdb.out "(main+" "... with where"
    has gdb.out "end=halted" "monitor end: the same end, for a program to read"
    has gdb.out "where=main+" "... with where"
    has gdb.out "message=halted in an endless loop at 0x" "... and the sentence"
    has gdb.out $'0x40010040:\t0x00000003' "USART0 IF through the model: TXC and TXBL"
    if grep -qE '^\$5 = \(void \(\*\)\(void\)\) 0x[0-9a-f]+ <Reset_Handler\(\)>$' "$work/gdb.out"; then
        ok "reset: gdb shows the PC at Reset_Handler at once"
    else
        fail "reset: gdb shows the PC at Reset_Handler at once"
    fi
    has gdb.out '$6 = 47' "reset keeps RAM"
    has gdb.out "[Inferior 1 (process 1) killed]"
    has sim.err "killed by the debugger"
    whole_transcript "the dialogue went through under the debugger"
    ;;
detach)
    start_sim --gdb-wait --script "$work/input"
    gdb_batch -ex "break function" -ex "continue" -ex "print n" -ex "detach"
    finish detach
    has gdb.out '$1 = 42'
    has gdb.out "[Inferior 1 (process 1) detached]"
    has sim.err "debugger detached; the firmware runs on"
    has sim.err "halted in an endless loop"
    whole_transcript "after detach the dialogue finishes"
    ;;
typing)
    terminal
    start_sim --gdb-wait
    gdb_batch -ex "break ReadInt" -ex "break function" -ex "continue" -ex "continue" -ex "print n" \
        -ex "continue" -ex "kill"
    # Typed while gdb's second continue runs the firmware.
    wait_for gdb.out "Breakpoint 1, ReadInt ()" || fail "stops in ReadInt"
    printf '42\r' >&3
    finish typing
    has gdb.out "Breakpoint 1, ReadInt ()"
    has gdb.out "Breakpoint 2, function (value=@0x20001000: 42)" "the typed number arrives"
    has gdb.out '$1 = 42'
    has gdb.out "efr32sim: halted in an endless loop at 0x"
    whole_transcript "the dialogue at the terminal"
    ;;
typing_in_the_past)
    terminal
    printf '42\r' >&3
    start_sim --gdb-wait
    # gdb's own shell types at the simulator's terminal while gdb waits for
    # nothing, and gives the simulator time to read it.
    gdb_batch -ex "break function" -ex "continue" -ex "reverse-stepi" -ex "shell printf 7 >$work/tty" \
        -ex "shell sleep 0.5" -ex "print n" -ex "print n + 1" -ex 'print $pc == &function' -ex "kill"
    finish typing_in_the_past
    has gdb.out '$1 = 42' "print n after typing in the past"
    has gdb.out '$2 = 43' "and the next reply is its own"
    has gdb.out '$3 = false' "the board is still one instruction back"
    has sim.err "the board is back in its recorded history; what the terminal sends waits until it is at the present again" \
        "the simulator's terminal says where the keys went"
    ;;
interrupt)
    terminal
    start_sim --gdb-wait
    gdb_batch -ex "break function" -ex "continue" -ex "bt" -ex "continue" -ex "print n" -ex "kill"
    # The prompt is out: the firmware runs under continue and waits for us.
    wait_for sim.out "Enter a number: " || fail "prompt shown"
    kill -INT "$(pgrep -P "$gdb_pid" -x gdb-multiarch || echo "$gdb_pid")"
    wait_for gdb.out "Program received signal SIGINT" || fail "interrupted"
    # Typed while the core is held: nothing moves until continue.
    printf '42\r' >&3
    finish interrupt
    has gdb.out "Program received signal SIGINT, Interrupt."
    if calls_from ReadChar ReadInt main; then
        ok "stopped in ReadChar, called from ReadInt and main"
    else
        fail "stopped in ReadChar, called from ReadInt and main"
    fi
    has gdb.out "Breakpoint 1, function (value=@0x20001000: 42)" "resumed, and the input typed meanwhile arrives"
    has gdb.out '$1 = 42'
    ;;
attach)
    terminal
    start_sim
    wait_for sim.out "Enter a number: " || fail "prompt shown"
    gdb_batch -ex "bt" -ex "detach"
    wait "$gdb_pid"; gdb_pid=""
    if calls_from ReadChar ReadInt main; then
        ok "attaching stops the waiting firmware where it is"
    else
        fail "attaching stops the waiting firmware where it is"
    fi
    has gdb.out "[Inferior 1 (process 1) detached]"
    printf '42\r' >&3
    wait_for sim.err "halted in an endless loop" || fail "the firmware goes on after detach"
    exec 3>&-
    finish attach
    whole_transcript "the dialogue around the visit"
    ;;
exception)
    start_sim --gdb-wait --script "$work/input"
    gdb_batch -x "$here/gdb_exception.gdb"
    wait "$gdb_pid"; gdb_pid=""
    for reg in msp psp control; do
        if grep -qE "^$reg +0x[0-9a-f]+ " "$work/gdb.out"; then ok "$reg shown"; else fail "$reg shown"; fi
    done
    has gdb.out "control        0x2" "CONTROL.SPSEL as written"
    if grep -qE "^#0 .*Default_Handler \(\)" "$work/gdb.out" && grep -qE "^#1 +<signal handler called>" "$work/gdb.out" &&
       grep -qE "^#2 .*function \(value=@0x20001000: 42\)" "$work/gdb.out" && grep -qE "^#3 .*main \(\)" "$work/gdb.out"; then
        ok "backtrace from the handler through the exception frame on PSP to function (R0 from the frame) and main"
    else
        fail "backtrace from the handler through the exception frame on PSP to function (R0 from the frame) and main"
    fi
    has gdb.out "primask        0x1" "PRIMASK written from gdb"
    finish exception
    ;;
own_line)
    # The simulator's messages and the firmware's bytes on one screen: the
    # detach happens in the middle of the prompt, and its message still
    # starts a line of its own, as does the end line.
    "$sim" --gdb 0 --gdb-wait --script "$work/input" "$elf" </dev/null >"$work/sim.out" 2>&1 &
    sim_pid=$!
    wait_for sim.out "gdb server on 127.0.0.1:" || { fail "server announced"; exit 1; }
    port=$(grep -o 'gdb server on 127.0.0.1:[0-9]*' "$work/sim.out" | head -1 | sed 's/.*://')
    gdb_batch -ex "break ReadChar" -ex "continue" -ex "detach"
    finish own_line
    has gdb.out "Breakpoint 1, "
    has sim.out "efr32sim: debugger detached; the firmware runs on"
    has sim.out "efr32sim: halted in an endless loop"
    if grep -vE '^efr32sim: ' "$work/sim.out" | grep -qF 'efr32sim:'; then
        fail "every message of the simulator starts a line"
    else
        ok "every message of the simulator starts a line"
    fi
    ;;
watch_peripheral)
    start_sim --gdb-wait --script "$work/input"
    gdb_batch -ex "awatch *(volatile unsigned char *)0x40010034" -ex "continue" -ex 'print/c $r0' \
        -ex "continue" -ex 'print/c $r0' -ex "delete" -ex "watch *(int *)0x300" -ex "continue" -ex "kill"
    finish watch_peripheral
    has gdb.out "Hardware access (read/write) watchpoint 1: *(volatile unsigned char *)0x40010034"
    # gdb steps once past the stop, out of WriteChar: the byte is still in r0.
    has gdb.out "\$1 = 69 'E'" "stops at the first byte sent"
    has gdb.out "\$2 = 110 'n'" "... and at the next"
    has gdb.out "Could not insert hardware watchpoint 2." "a watchpoint on flash is refused"
    has sim.err "refused: flash is read-only to the core"
    has gdb.out "[Inferior 1 (process 1) killed]"
    ;;
record)
    # gdb's own process record: next records the store through the
    # reference, and reverse-next goes back over it (gdb writes n back).
    start_sim --gdb-wait --script "$work/input"
    gdb_batch -ex "maint set internal-error corefile no" -ex "break function" -ex "continue" -ex "record full" \
        -ex "next" -ex "next" -ex "print n" \
        -ex "reverse-next" -ex "print n" -ex "record stop" -ex "continue" -ex "kill"
    finish record
    if grep -qF "internal-error" "$work/gdb.out"; then fail "gdb has no internal error"; else ok "gdb has no internal error"; fi
    has gdb.out $'24\t    WriteString(prompt4);' "next under record full steps over the store"
    has gdb.out '$1 = 47' "n after the store"
    has gdb.out '$2 = 42' "reverse-next takes the store back"
    has gdb.out "Process record is stopped"
    has gdb.out "efr32sim: halted in an endless loop at 0x" "the dialogue finishes after the record"
    has gdb.out "[Inferior 1 (process 1) killed]"
    ;;
reverse)
    start_sim --gdb-wait --script "$work/input"
    gdb_batch -ex "continue" -ex "watch n" -ex "reverse-continue" -ex "print n" -ex 'x/i $pc' \
        -ex "reverse-continue" -ex "print n" -ex "reverse-continue" \
        -ex "continue" -ex "continue" -ex "continue" -ex "delete" -ex "continue" -ex "kill"
    finish reverse
    # Back from the end: the last change of n is the store through the
    # reference; gdb steps back over it and shows n as it was.
    if grep -A4 -F "Old value = 47" "$work/gdb.out" | grep -qF "New value = 42" &&
       grep -A6 -F "Old value = 47" "$work/gdb.out" | grep -qE "^function \(value=@0x20001000: 42\)" &&
       grep -A7 -F "Old value = 47" "$work/gdb.out" | grep -qF $'23\t    value = sum;'; then
        ok "reverse-continue stops at the store in function, n going from 47 back to 42"
    else
        fail "reverse-continue stops at the store in function, n going from 47 back to 42"
    fi
    has gdb.out '$1 = 42' "n back at 42"
    has gdb.out "str	r4, [r0, #0]" "at the store instruction"
    if grep -A6 -F "Old value = 42" "$work/gdb.out" | head -7 | grep -qE " in main \(\) at .*main.cpp:35"; then
        ok "further back: main's store of what ReadInt returned"
    else
        fail "further back: main's store of what ReadInt returned"
    fi
    has gdb.out "No more reverse-execution history." "the start of the history"
    # Forward again through the history, from its start: the same two
    # changes, main's store of 42 and function's of 47, then the end.
    forward=$(sed -n '/^No more reverse-execution history\./,$p' "$work/gdb.out")
    changes=$(printf '%s\n' "$forward" | sed -n 's/^New value = //p' | tr '\n' ' ')
    if [ "$changes" = "42 47 " ] &&
       printf '%s\n' "$forward" | grep -A2 -x "New value = 42" | grep -qE " in main \(\) at .*main.cpp:36" &&
       printf '%s\n' "$forward" | grep -A2 -x "New value = 47" | grep -qE " in function \("; then
        ok "forward again: n becomes 42 in main, then 47 in function"
    else
        fail "forward again: n becomes 42 in main, then 47 in function (changes seen: $changes)"
    fi
    has gdb.out "efr32sim: halted in an endless loop at 0x" "on past the present to the end"
    whole_transcript "the dialogue once, however often the history was gone through"
    ;;
reverse_steps)
    start_sim --gdb-wait --script "$work/input"
    gdb_batch -ex "break function" -ex "continue" -ex "next" -ex "next" -ex "print n" \
        -ex "reverse-next" -ex "print n" -ex "reverse-stepi" -ex 'x/i $pc' -ex "stepi" -ex 'x/i $pc' \
        -ex "next" -ex "print n" -ex "reverse-step" -ex "print n" -ex "delete" -ex "reverse-finish" -ex "print n" \
        -ex "break function" \
        -ex "reverse-continue" -ex "continue" -ex "delete" -ex "continue" -ex "kill"
    finish reverse_steps
    has gdb.out '$1 = 47' "n after the store"
    has gdb.out '$2 = 42' "reverse-next: before the store again"
    has gdb.out "<function(int32_t&)+4>:	adds	r4, #5" "reverse-stepi: one instruction back"
    has gdb.out "<function(int32_t&)+6>:	str	r4, [r0, #0]" "stepi: forward again in the past"
    has gdb.out '$3 = 47' "next replays the store"
    if grep -A2 -F '$3 = 47' "$work/gdb.out" | grep -qF $'23\t    value = sum;' &&
       grep -qF '$4 = 42' "$work/gdb.out"; then
        ok "reverse-step goes back into the line of the store, n 42 again"
    else
        fail "reverse-step goes back into the line of the store, n 42 again"
    fi
    if grep -A2 -F '$4 = 42' "$work/gdb.out" | grep -qE "main \(\) at .*main.cpp:39"; then
        ok "reverse-finish goes back to the call in main"
    else
        fail "reverse-finish goes back to the call in main"
    fi
    has gdb.out '$5 = 42' "... before function changed n"
    has gdb.out "No more reverse-execution history." "reverse-continue: no breakpoint before, the start"
    if grep -qF "Breakpoint 2, function (value=@0x20001000: 42)" "$work/gdb.out"; then
        ok "continue from the start meets the breakpoint again"
    else
        fail "continue from the start meets the breakpoint again"
    fi
    has gdb.out "efr32sim: halted in an endless loop at 0x" "on past the present to the end"
    whole_transcript "the dialogue once"
    ;;
not_recorded)
    start_sim --gdb-wait --script "$work/input" --history 0
    gdb_batch -ex "break function" -ex "continue" -ex "reverse-stepi" -ex "monitor history" -ex "delete" \
        -ex "continue" -ex "kill"
    finish not_recorded
    has gdb.out "efr32sim: this run is not recorded (efr32sim --history 0), so the board cannot go back"
    has gdb.out "No more reverse-execution history."
    has gdb.out "efr32sim: halted in an endless loop at 0x" "the run goes on as before"
    whole_transcript "the dialogue"
    ;;
trace)
    "$sim" --trace-file "$work/plain.trace" --script "$work/input" "$elf" >/dev/null 2>&1 </dev/null
    start_sim --gdb-wait --script "$work/input" --trace-file "$work/gdb.trace"
    gdb_batch -ex "continue" -ex "watch n" -ex "reverse-continue" -ex "reverse-stepi" -ex "reverse-continue" \
        -ex "reverse-continue" -ex "continue" -ex "continue" -ex "delete" -ex "continue" -ex "kill"
    finish trace
    has gdb.out "No more reverse-execution history." "the session went back to the start"
    if [ -s "$work/plain.trace" ] && cmp -s "$work/plain.trace" "$work/gdb.trace"; then
        ok "the trace of the session that went back and forth is the plain run's, line for line"
    else
        fail "the trace of the session that went back and forth is the plain run's, line for line"
        diff "$work/plain.trace" "$work/gdb.trace" | head -20
    fi
    ;;
past_changes)
    # Changes made in the past last until the board moves and leave the
    # history as recorded; a continue from there stops at the breakpoint
    # whose hit is the present.
    start_sim --gdb-wait --script "$work/input"
    gdb_batch -ex "break function" -ex "continue" -ex "reverse-stepi" -ex "set var n = 5" -ex 'set $r0 = 0x05000000' \
        -ex "print n" -ex "continue" -ex "print n" -ex 'print/x $r0' -ex "reverse-stepi" -ex "set var n = 6" \
        -ex "delete" -ex "continue" -ex "watch n" -ex "reverse-continue" -ex "print n" -ex "kill"
    finish past_changes
    has gdb.out '$1 = 5' "the change is made in the past"
    if grep -A2 -F '$1 = 5' "$work/gdb.out" | grep -qF "Breakpoint 1, function (value=@0x20001000: 42)"; then
        ok "continue from the past stops at the breakpoint that is the present, n as recorded"
    else
        fail "continue from the past stops at the breakpoint that is the present, n as recorded"
    fi
    has gdb.out '$2 = 42' "n as recorded at the present"
    has gdb.out '$3 = 0x20001000' "r0 as recorded: the reference"
    has gdb.out "efr32sim: halted in an endless loop at 0x" "on to the end"
    if grep -A4 -F "Old value = 47" "$work/gdb.out" | grep -qF "New value = 42"; then
        ok "back across the changes, the history is the recorded one"
    else
        fail "back across the changes, the history is the recorded one"
    fi
    has gdb.out '$4 = 42' "n before the store, as recorded"
    if grep -q "went wrong" "$work/gdb.out" "$work/sim.err"; then fail "no move went wrong"; else ok "no move went wrong"; fi
    whole_transcript "the dialogue once"
    ;;
goto)
    # gdb's backtrace after a move in time by a monitor command: at the
    # present in function, called from main's line 39; at a cycle in ReadInt,
    # called from main's line 35 (waiting for the number to come).
    start_sim --gdb-wait --script "$work/input"
    gdb_batch -ex "continue" -ex "monitor timeline" -ex "kill"
    finish "goto: the timeline"
    typed=$(grep -m1 -oE '^in [0-9]+ ' "$work/gdb.out" | grep -oE '[0-9]+')
    [ -n "$typed" ] || { fail "the timeline has the typed bytes"; summary; exit; }
    at=$((typed - 1000))  # waiting in ReadChar for the first byte
    for how in plain script; do
        start_sim --gdb-wait --script "$work/input"
        if [ "$how" = plain ]; then
            gdb_batch -ex "break function" -ex "continue" -ex "next" -ex "bt" -ex "monitor goto $at" \
                -ex "maintenance flush register-cache" -ex "maintenance flush dcache" -ex "bt" -ex "kill"
        else
            gdb_batch -x "$here/../../../tools/efr32sim.gdb" -ex "break function" -ex "continue" -ex "next" -ex "bt" \
                -ex "monitor goto $at" -ex "bt" -ex "goto $at" -ex "bt" -ex "kill"
        fi
        finish "goto ($how)"
        if grep -E '^#[0-9]+ ' "$work/gdb.out" | head -2 | tail -1 | grep -qE "in main \(\) at .*main.cpp:39"; then
            ok "goto ($how): at the present, function is called from main's line 39"
        else
            fail "goto ($how): at the present, function is called from main's line 39"
        fi
        after=$(grep -E '^#[0-9]+ ' "$work/gdb.out" | tail -n +3)
        if grep -qE "in ReadInt \(\)" <<<"$after" && grep -qE "in main \(\) at .*main.cpp:35" <<<"$after" &&
           ! grep -qE "main.cpp:39" <<<"$after"; then
            ok "goto ($how): in the past, bt goes through ReadInt to main's line 35"
        else
            fail "goto ($how): in the past, bt goes through ReadInt to main's line 35"
        fi
    done
    ;;
nested)
    # IRQ 4 preempts IRQ 3, which main pended: two frames on MSP, the inner
    # one returning to Handler mode.
    start_sim --gdb-wait
    gdb_batch -ex "break IRQ4_Handler" -ex "continue" -ex "bt" -ex "info registers lr xpsr" -ex "kill"
    finish nested
    if grep -qE "^#0 +IRQ4_Handler \(\)" "$work/gdb.out" && grep -qE "^#1 +<signal handler called>" "$work/gdb.out" &&
       grep -qE "^#2 .*IRQ3_Handler \(\)" "$work/gdb.out" && grep -qE "^#3 +<signal handler called>" "$work/gdb.out" &&
       grep -qE "^#4 .*main \(\)" "$work/gdb.out"; then
        ok "backtrace from IRQ4_Handler through both exception frames to IRQ3_Handler and main"
    else
        fail "backtrace from IRQ4_Handler through both exception frames to IRQ3_Handler and main"
    fi
    has gdb.out "lr             0xfffffff1" "EXC_RETURN of a handler that preempted a handler"
    if grep -qE "^xpsr +0x1000014 " "$work/gdb.out"; then ok "IPSR 20: IRQ 4"; else fail "IPSR 20: IRQ 4"; fi
    ;;
step_wait)
    # Six lines of Reset_Handler to the wait, then the wait itself: gdb steps
    # it as a step and a range step a pass; the board skips the idle time as
    # a run does, or the chip's second would take the host most of an hour.
    start_sim --gdb-wait --script "$work/input"
    gdb_timeout=30
    started=$SECONDS
    gdb_batch -ex next -ex next -ex next -ex next -ex next -ex next -ex next -ex "monitor history" -ex kill
    finish step_wait
    if grep -A1 -F $'83\t    while ((CMU_STATUS.read() & CMU_STATUS_LFXORDY) == 0) {' "$work/gdb.out" |
        grep -qF $'87\t    CMU_HFCLKSEL.write'; then
        ok "next goes from the wait to the line after it"
    else
        fail "next goes from the wait to the line after it"
    fi
    if [ $((SECONDS - started)) -le 20 ]; then ok "in seconds"; else fail "in seconds (took $((SECONDS - started)) s)"; fi
    present=$(grep -o 'to cycle [0-9]* (the present)' "$work/gdb.out" | grep -o '[0-9]*')
    if [ -n "$present" ] && [ "$present" -ge 19000000 ]; then
        ok "the LFXO's second went by ($present cycles)"
    else
        fail "the LFXO's second went by (${present:-no} cycles)"
    fi
    ;;
step_input)
    # gdb holds the core in ReadChar (a shell command of its own waits) while
    # the 4 is typed; next then takes it, and the echo goes out.
    terminal
    start_sim --gdb-wait
    gdb_timeout=30
    gdb_batch -ex "break ReadChar" -ex "continue" -ex "shell while [ ! -e $work/typed ]; do sleep 0.1; done" \
        -ex "next" -ex "next" -ex "next" -ex "next" -ex "delete" -ex "continue" -ex "kill"
    wait_for gdb.out "Breakpoint 1, ReadChar ()" || fail "stops in ReadChar"
    printf '4' >&3
    sleep 0.3
    touch "$work/typed"
    if wait_for sim.out "Enter a number: 4"; then ok "the key typed while held is echoed"; else fail "the key typed while held is echoed"; fi
    printf '2\r' >&3
    finish step_input
    if grep -A1 -F $'41\t    while ((USART0_IF.read() & USART0_IF_RXDATAV) == 0) {' "$work/gdb.out" |
        grep -qF $'43\t    const std::uint8_t byte = USART0_RXDATA.read();'; then
        ok "next leaves the wait once the key is there"
    else
        fail "next leaves the wait once the key is there"
    fi
    has gdb.out "efr32sim: halted in an endless loop at 0x" "the dialogue goes on to its end"
    whole_transcript "the dialogue at the terminal"
    ;;
step_interrupt)
    terminal
    # The board's progress, a line at each of the pieces gdb steps the wait
    # in, tells when next is under way, not still on its way to it (under
    # load that can take longer than any fixed wait).  The breakpoint's own
    # stop may add one line after gdb has shown it.
    exec 4>"$work/progress"
    start_sim --gdb-wait --progress-fd 4
    gdb_timeout=30
    gdb_batch -ex "break ReadChar" -ex "continue" -ex "next" -ex 'print $pc' -ex "kill"
    wait_for gdb.out "Breakpoint 1, ReadChar ()" || fail "stops in ReadChar"
    at_break=$(wc -l <"$work/progress")
    for i in $(seq 200); do
        [ "$(wc -l <"$work/progress")" -ge $((at_break + 3)) ] && break
        sleep 0.1
    done
    # next is stepping the wait now, waiting for a key that does not come.
    sleep 0.5
    kill -INT "$(pgrep -P "$gdb_pid" -x gdb-multiarch || echo "$gdb_pid")"
    finish step_interrupt
    has gdb.out "Program received signal SIGINT, Interrupt." "Ctrl-C ends the next"
    has gdb.out "<ReadChar()+" "... where it waited"
    has gdb.out "[Inferior 1 (process 1) killed]"
    ;;
*)
    echo "unknown case $case"; exit 2 ;;
esac
summary
