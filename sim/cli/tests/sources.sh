#!/usr/bin/env bash
# Terminal input that no person types (a pipe, --input -, a file, a script)
# against each kind of firmware that reads it: the polling demo, an
# interrupt-driven echo that sleeps between SysTick ticks (heartbeat.elf)
# and the same without SysTick (echo.elf).  Each firmware gets its bytes, as
# frames on PA1 from the cycle at which --until input says it is ready; and
# the sources that are not live give the same bytes at the same cycles on
# every run.  (A terminal and a pseudo-terminal: terminal_session.sh.)
#   sources.sh EFR32SIM DEMO.elf TEST_IMAGES_DIR
set -u
sim=$1 demo=$2 images=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/../../../scripts/report.sh"

at='at 0x[0-9A-F]{8} \([A-Za-z_]+(\+[0-9]+)?\)'
# The heartbeat never ends by itself: 200 M cycles (10.5 s of the chip's) of
# it, ten dots.  It does not wait for its input, so from a pipe, read when
# it comes, the echo may fall after the first dots.

# firmware|typed (printf's escapes)|stdout as cat -vE shows it, lines joined
# (an ERE)|status|end line (an ERE; AT: where)|options
firmware=$(cat <<'ROWS'
demo|-12\r|Enter a number: -12\^M\$Before calling function: n = -12\^M\$   Within function: n = -7\^M\$After  calling function: n = -7\^M\$\^M\$|0|efr32sim: halted in an endless loop AT after [0-9]+ cycles|
heartbeat|abc\r|heartbeat\^M\$\.*ABC\^M\.*|6|efr32sim: gave up: --max-cycles 200000000 reached AT after [0-9]+ cycles, and the firmware had not ended|--max-cycles 200000000
echo|hi\r|echo\^M\$hi\^M|3|efr32sim: waiting for input AT, and the input has ended, after [0-9]+ cycles|
ROWS
)
image_of() { if [ "$1" = demo ]; then echo "$demo"; else echo "$images/$1.elf"; fi; }

# run SOURCE IMAGE TYPED OPTIONS...: the simulator with TYPED coming from
# SOURCE; sets $status, and leaves out/err in $work.
run() {
    local source=$1 image=$2 typed=$3
    shift 3
    case $source in
        pipe) printf '%b' "$typed" | "$sim" "$@" "$image" ;;
        stdin) printf '%b' "$typed" | "$sim" --input - "$@" "$image" ;;
        file) printf '%b' "$typed" >"$work/typed"; "$sim" --input "$work/typed" "$@" "$image" </dev/null ;;
        script)
            printf 'wait\nsend "%s"\n' "$typed" >"$work/typed.script"
            "$sim" --script "$work/typed.script" "$@" "$image" </dev/null ;;
    esac >"$work/out" 2>"$work/err"
    status=$?
}

# The time of PA1's first falling edge (the first start bit) in a VCD, in ns.
first_rx_edge() {
    awk '/^\$var wire 1 / && $5 == "PA1" { id = $4 }
         /^#/ { t = substr($0, 2) }
         id != "" && t > 0 && $0 == "0" id { print t; exit }' "$1"
}

while IFS='|' read -r name typed want_out want_status want_end opts; do
    image=$(image_of "$name")
    want_end=${want_end/AT/$at}
    # shellcheck disable=SC2086  # the options are split on purpose
    for source in pipe stdin file script; do
        run "$source" "$image" "$typed" $opts
        out=$(cat -vE "$work/out" | tr -d '\n') err=$(cat "$work/err")
        dots=$(tr -cd . <<<"$out" | wc -c)
        if [ "$status" -eq "$want_status" ] && grep -qxE -- "$want_out" <<<"$out" &&
           { [ "$name" != heartbeat ] || [ "$dots" -eq 10 ]; } &&
           grep -qxE -- "$want_end" <<<"$err" && [ "$(wc -l <<<"$err")" -eq 1 ]; then
            ok "$name from $source: echoed, then the end (status $status)"
        else
            fail "$name from $source: status $status (wanted $want_status)" \
                "$(printf 'stdout: %s\nstderr: %s\nwanted: %s\n        %s' "$out" "$err" "$want_out" "$want_end")"
        fi
    done

    # Not live: the same bytes at the same cycles on every run, and the same
    # from a file, standard input and a script that waits.
    for source in file stdin script; do
        run "$source" "$image" "$typed" $opts --trace-file "$work/trace.$source"
    done
    run file "$image" "$typed" $opts --trace-file "$work/trace.file2"
    if [ -s "$work/trace.file" ] && cmp -s "$work/trace.file" "$work/trace.file2" &&
       cmp -s "$work/trace.file" "$work/trace.stdin" && cmp -s "$work/trace.file" "$work/trace.script"; then
        ok "$name: file, --input - and script give the same accesses at the same cycles, every run"
    else
        fail "$name: file, --input - and script give the same accesses at the same cycles, every run" \
            "$(diff "$work/trace.file" "$work/trace.stdin" | head -5; diff "$work/trace.file" "$work/trace.script" | head -5)"
    fi

    # Ready for input is the same thing to --until input and to the input:
    # the first start bit on PA1 falls at the cycle --until input names.
    "$sim" --until input "$image" </dev/null >/dev/null 2>"$work/until"
    ready=$(sed -nE 's/^efr32sim: waiting for input at .* after ([0-9]+) cycles$/\1/p' "$work/until")
    run file "$image" "$typed" $opts --vcd "$work/rx.vcd"
    edge=$(first_rx_edge "$work/rx.vcd")
    if [ -n "$ready" ] && [ "$edge" = "$(( (ready * 1000 + 9) / 19 ))" ]; then
        ok "$name: the input starts at the cycle --until input names ($ready)"
    else
        fail "$name: the input starts at the cycle --until input names" \
            "$(printf -- '--until input: %s\nfirst start bit at %s ns, wanted %s' "$(cat "$work/until")" "${edge:-none}" \
                "$(( (${ready:-0} * 1000 + 9) / 19 ))")"
    fi
done <<<"$firmware"

summary
