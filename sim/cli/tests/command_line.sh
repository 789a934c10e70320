#!/usr/bin/env bash
# efr32sim as a person meets it on the command line: images it cannot use,
# options it refuses, the lines that end a run, and the README's examples.
#   command_line.sh CASE EFR32SIM IMAGE.elf README.md TEST_IMAGES_DIR
# CASE: bad_images | usage_errors | end_lines | report | readme_script | exit_statuses
set -u
case=$1 sim=$2 elf=$3 readme=$4 images=${5:-}
source "$(dirname "$0")/../../../scripts/need.sh"
case $case in
    bad_images) need arm-none-eabi-as binutils-arm-none-eabi ;;
    report) need arm-none-eabi-readelf binutils-arm-none-eabi ;;
esac
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
source "$(dirname "$0")/../../../scripts/report.sh"

# run ARGS...: the simulator with no input (or $stdin_from); sets $out, $err
# and $status.
run() {
    "$sim" "$@" <"${stdin_from:-/dev/null}" >"$work/out" 2>"$work/err"
    status=$?
    out=$(cat "$work/out") err=$(cat "$work/err")
}

# readme_block NAME: the README's code block under the marker of the test
# sim.cli.NAME, as a person would copy it.
readme_block() {
    awk -v marker="<!-- The test sim.cli.$1" 'index($0, marker) > 0 { marked = 1; next }
         marked && /^ *```/ { if (inside) exit; inside = 1; next }
         inside { sub(/^  /, ""); print }' "$readme"
}

# expect_line NAME STATUS LINE -- ARGS...: the run exits with STATUS and its
# standard error is exactly LINE, one line, with nothing on standard output.
expect_line() {
    local name=$1 want_status=$2 want=$3
    shift 4
    run "$@"
    if [ "$status" -eq "$want_status" ] && [ "$err" = "$want" ] && [ -z "$out" ]; then
        ok "$name"
    else
        fail "$name: status $status (wanted $want_status)" "$(printf 'wanted: %s\nstderr: %s\nstdout: %s' "$want" "$err" "$out")"
    fi
}

case $case in
bad_images)
    # Every unusable image, and every file a run cannot read or write: one
    # line naming the file and the reason, exit 1.
    : >"$work/empty.elf"
    printf 'hello world\n' >"$work/short.elf"
    head -c 200 "$elf" >"$work/truncated.elf"
    head -c 100 /dev/zero | tr '\0' 'x' >"$work/text.elf"
    mkdir "$work/dir.elf"
    # The real image with header bytes changed: patched NAME OFFSET BYTES...
    patched() {
        local name=$1
        cp "$elf" "$work/$name"
        shift
        while [ $# -gt 0 ]; do
            printf "$2" | dd of="$work/$name" bs=1 seek="$1" conv=notrunc status=none
            shift 2
        done
    }
    patched elf64.elf 4 '\x02'
    patched class3.elf 4 '\x03'
    patched x86.elf 18 '\x03'
    # Program header 1 (at 84) made a second LOAD segment onto the first:
    # p_offset 0x1100, p_paddr 0, p_filesz 0x100.
    patched overlap.elf 88 '\x00\x11\x00\x00' 96 '\x00\x00\x00\x00' 100 '\x00\x01\x00\x00'
    # Linked for address 0x1000: an ARM image with nothing where the vectors go.
    printf '.thumb\n.text\n.word 0x20001000\n.word 0x1009\nb .\n' >"$work/novec.s"
    arm-none-eabi-as -mcpu=cortex-m4 -o "$work/novec.o" "$work/novec.s" &&
        arm-none-eabi-ld -e 0x1008 -Ttext=0x1000 "$work/novec.o" -o "$work/novec.elf" ||
        fail "the no-vector-table fixture links (binutils-arm-none-eabi)"
    while IFS='|' read -r name file reason; do
        expect_line "$name" 1 "efr32sim: $file: $reason" -- "$file"
    done <<ROWS
missing|$work/missing.elf|no such file
directory|$work/dir.elf|is a directory
empty|$work/empty.elf|empty file, not an ELF file
too_short|$work/short.elf|not an ELF file (12 bytes)
not_elf|$work/text.elf|not an ELF file (it does not start with an ELF header)
truncated|$work/truncated.elf|truncated ELF file: its headers point past its end (200 bytes)
elf64|$work/elf64.elf|not a 32-bit little-endian ARM ELF file (64-bit, ARM)
elf_class_3|$work/class3.elf|not a 32-bit little-endian ARM ELF file (ELF class 3, ARM)
overlapping_segments|$work/overlap.elf|LOAD segments 0 (0x00000000..0x000003F7) and 1 (0x00000000..0x000000FF) overlap: one would be written over the other
char_device|/dev/zero|not an ELF file (it does not start with an ELF header)
not_arm|$work/x86.elf|not a 32-bit little-endian ARM ELF file (32-bit, x86)
unreadable|/proc/self/mem|cannot read: Input/output error
no_vector_table|$work/novec.elf|no vector table: the image loads nothing at address 0, where the core reads its initial SP and reset vector
ROWS
    # Segments that only touch are one image: 8 bytes placed right after the
    # first segment's end (p_offset 0x1000, p_paddr 0x3F8, p_filesz 8).
    patched adjacent.elf 88 '\x00\x10\x00\x00' 96 '\xf8\x03\x00\x00' 100 '\x08\x00\x00\x00'
    printf '42\r' >"$work/42"
    run --input "$work/42" "$work/adjacent.elf"
    if [ "$status" -eq 0 ] && grep -qF 'n = 47' <<<"$out"; then
        ok "adjacent_segments load"
    else
        fail "adjacent_segments load: status $status" "$err"
    fi
    # The other files a run reads or writes: the same one line, exit 1.
    expect_line script_missing 1 "efr32sim: $work/none.script: no such file" -- --script "$work/none.script" "$elf"
    expect_line input_missing 1 "efr32sim: $work/none.txt: no such file" -- --input "$work/none.txt" "$elf"
    # A file without an end is refused once it passes what typing could send.
    expect_line script_char_device 1 "efr32sim: /dev/zero: more than the 16 MiB a script may have" -- --script /dev/zero "$elf"
    expect_line input_char_device 1 "efr32sim: /dev/zero: more than the 16 MiB an input file may have" -- --input /dev/zero "$elf"
    truncate -s 17M "$work/big.txt"
    expect_line input_too_large 1 "efr32sim: $work/big.txt: 17825792 bytes, more than the 16 MiB an input file may have" -- \
        --input "$work/big.txt" "$elf"
    stdin_from=/dev/zero expect_line stdin_endless 1 \
        "efr32sim: standard input: more than the 16 MiB an input file may have" -- --input - "$elf"
    stdin_from=$work/big.txt expect_line stdin_too_large 1 \
        "efr32sim: standard input: 17825792 bytes, more than the 16 MiB an input file may have" -- --input - "$elf"
    expect_line trace_unwritable 1 "efr32sim: $work/no/trace.txt: cannot write: No such file or directory" -- \
        --trace-file "$work/no/trace.txt" "$elf"
    expect_line vcd_unwritable 1 "efr32sim: $work/no/pins.vcd: cannot write: No such file or directory" -- \
        --vcd "$work/no/pins.vcd" "$elf"
    # Output the run cannot write in full: the run ends as it would, then one
    # line names the file and the reason, and the status is 8.
    while IFS='|' read -r name line redirect args; do
        # shellcheck disable=SC2086  # the arguments are split on purpose
        "$sim" $args </dev/null >"$redirect" 2>"$work/err"
        status=$? err=$(cat "$work/err")
        if [ "$status" -eq 8 ] && [ "$(tail -n 1 <<<"$err")" = "efr32sim: $line" ] &&
           grep -qF 'halted in an endless loop' <<<"$err"; then
            ok "$name"
        else
            fail "$name: status $status (wanted 8)" "$(printf 'wanted last: efr32sim: %s\nstderr: %s' "$line" "$err")"
        fi
    done <<ROWS
vcd_full|/dev/full: cannot write: No space left on device (the waveforms are incomplete)|$work/out|--input $work/42 --vcd /dev/full $elf
trace_full|/dev/full: cannot write: No space left on device (the trace is incomplete)|$work/out|--input $work/42 --trace-file /dev/full $elf
stdout_full|standard output: cannot write: No space left on device (the firmware's output is incomplete)|/dev/full|--input $work/42 $elf
ROWS
    # Root reads a file of mode 000 all the same.
    if [ "$(id -u)" -ne 0 ]; then
        cp "$elf" "$work/locked.elf" && chmod 000 "$work/locked.elf"
        expect_line no_permission 1 "efr32sim: $work/locked.elf: cannot read: Permission denied" -- "$work/locked.elf"
    fi
    ;;
usage_errors)
    # Each refused option: exit 2, the one line that names it, and the hint.
    refused() {
        local want=$1
        shift
        run "$@"
        hint="(efr32sim --help for the options)"
        if [ "$status" -eq 2 ] && [ "$err" = "$(printf 'efr32sim: %s\n%s' "$want" "$hint")" ] && [ -z "$out" ]; then
            ok "refused: $*"
        else
            fail "refused: $* (status $status)" "$(printf 'wanted: efr32sim: %s\nstderr: %s' "$want" "$err")"
        fi
    }
    for option in --vcd --trace-file --input --script; do
        refused "$option needs a file name, not \"\"" "$option" "" "$elf"
    done
    # An output that is an input or the other output: refused before any
    # file is opened, so the image is left as it was.
    cp "$elf" "$work/image.elf"
    printf '42\r' >"$work/in"
    printf 'wait\n' >"$work/script"
    ln "$work/in" "$work/in_linked"
    ln -s "$work/script" "$work/script_link"
    while IFS='|' read -r want args; do
        # shellcheck disable=SC2086
        refused "$want" $args
    done <<ROWS
--vcd $work/image.elf would overwrite the image|--vcd $work/image.elf $work/image.elf
--trace-file $work/./image.elf would overwrite the image|--trace-file $work/./image.elf $work/image.elf
--trace-file $work/in would overwrite --input $work/in|--input $work/in --trace-file $work/in $elf
--vcd $work/in_linked would overwrite --input $work/in|--input $work/in --vcd $work/in_linked $elf
--vcd $work/script_link would overwrite --script $work/script|--script $work/script --vcd $work/script_link $elf
--vcd $work/new.vcd and --trace-file $work/../${work##*/}/new.vcd are one file|--vcd $work/new.vcd --trace-file $work/../${work##*/}/new.vcd $elf
ROWS
    if cmp -s "$elf" "$work/image.elf" && [ ! -e "$work/new.vcd" ]; then
        ok "a refused output is never opened"
    else
        fail "a refused output is never opened"
    fi
    # A character device takes both.
    run --vcd /dev/null --trace-file /dev/null --until cycles 1000 "$elf"
    if [ "$status" -eq 0 ]; then ok "--vcd and --trace-file both /dev/null"; else fail "--vcd and --trace-file both /dev/null: status $status" "$err"; fi
    while IFS='|' read -r want args; do
        # shellcheck disable=SC2086  # the arguments are split on purpose
        refused "$want" $args
    done <<ROWS
--warm-resets needs a number from 0 to 4294967295, not "-1"|--warm-resets -1 $elf
--warm-resets needs a number from 0 to 4294967295, not "4294967296"|--warm-resets 4294967296 $elf
--ram-seed needs a number from 0 to 4294967295, not "0x100000000"|--ram-seed 0x100000000 $elf
--gdb needs a number from 0 to 65535, not "65536"|--gdb 65536 $elf
--baud needs a number from 1 to 19000000 bit/s, not "0"|--baud 0 $elf
--baud needs a number from 1 to 19000000 bit/s, not "115200.5"|--baud 115200.5 $elf
--max-cycles needs a number from 1 to 18446744073709551615, not "0"|--max-cycles 0 $elf
--until cycles needs a number from 1 to 18446744073709551615, not "0"|--until cycles 0 $elf
--until cycles needs a number of cycles|--until cycles
--until takes halt, input or cycles N, not "forever"|--until forever $elf
--until cycles 5000 lies beyond --max-cycles 1000|--until cycles 5000 --max-cycles 1000 $elf
--until cycles 1001 lies beyond --max-cycles 1000|--until cycles 1001 --max-cycles 1000 $elf
--baud needs a value|$elf --baud
--input given twice|--input a --input b $elf
--no-linger goes with --pty (only a pseudo-terminal lingers)|--no-linger $elf
--no-wait goes with --pty (only a pseudo-terminal is waited for)|--no-wait $elf
--gdb-wait needs --gdb PORT|--gdb-wait $elf
--history goes with --gdb (only a debugger goes back in time)|--history 0 $elf
--until does not go with --gdb: the debugger decides where the core stops|--gdb 0 --until input $elf
--warm-resets goes with --until halt: a reset follows the end of the firmware's run|--warm-resets 2 --until input $elf
--pty takes its input from the pseudo-terminal|--pty --input a $elf
--input and --script exclude each other|--input a --script b $elf
--realtime and --no-realtime: one of them, once|--realtime --no-realtime $elf
unknown option --fast|--fast $elf
no image given|--report
one image only (got $elf and $elf)|$elf $elf
ROWS
    ;;
end_lines)
    # What ended the run and where, said once, with the cycles, and the status.
    printf '42\r' >"$work/42"
    printf '4' >"$work/4"
    printf 'wait\n' >"$work/wait.script"
    at='at 0x[0-9A-F]{8} \([A-Za-z_]+(\+[0-9]+)?\)'
    while IFS='|' read -r name want_status pattern args; do
        # shellcheck disable=SC2086
        run $args
        if [ "$status" -eq "$want_status" ] && grep -qxE -- "$pattern" <<<"$err" && [ "$(wc -l <<<"$err")" -eq 1 ]; then
            ok "$name"
        else
            fail "$name: status $status (wanted $want_status)" "$(printf 'wanted: %s\nstderr: %s' "$pattern" "$err")"
        fi
    done <<ROWS
halted|0|efr32sim: halted in an endless loop $at after [0-9]+ cycles|--input $work/42 $elf
until_input|0|efr32sim: waiting for input $at after [0-9]+ cycles|--until input $elf
until_cycles|0|efr32sim: --until cycles 30000 reached $at after [0-9]+ cycles|--until cycles 30000 $elf
until_cycles_at_the_budget|0|efr32sim: --until cycles 1000 reached $at after [0-9]+ cycles|--until cycles 1000 --max-cycles 1000 $elf
max_cycles|6|efr32sim: gave up: --max-cycles 1000 reached $at after [0-9]+ cycles, and the firmware had not ended|--max-cycles 1000 $elf
piped_input_ended|3|efr32sim: waiting for input $at, and the input has ended, after [0-9]+ cycles|$elf
script_ended|3|efr32sim: waiting for input $at, and the input has ended, after [0-9]+ cycles|--script $work/wait.script $elf
asleep|7|efr32sim: asleep, and nothing can wake it, $at after a WFI: no interrupt is enabled in the NVIC, and SysTick is not counting with its interrupt on, after [0-9]+ cycles|$images/systick.elf
ROWS
    # --max-cycles is each run's own, the first and each after a warm reset:
    # four runs of the SysTick image (108304 cycles each) under 200000.
    run --warm-resets 3 --max-cycles 200000 "$images/systick.elf"
    if [ "$status" -eq 7 ] && [ "$(grep -c '; warm reset (RAM kept)$' <<<"$err")" -eq 3 ]; then
        ok "--max-cycles counts each run on its own"
    else
        fail "--max-cycles counts each run on its own: status $status (wanted 7)" "$err"
    fi
    # A run after a warm reset that gives up says how far into it that was.
    printf 'wait\nsend "42\\r"\ndelay 60000000\nsend "4"\n' >"$work/late.script"
    run --warm-resets 1 --max-cycles 19200000 --script "$work/late.script" "$elf"
    want="efr32sim: gave up: --max-cycles 19200000 reached $at after [0-9]+ cycles \(192000[0-9]{2} since the last warm reset\), and the firmware had not ended"
    if [ "$status" -eq 6 ] && [ "$(tail -n 1 <<<"$err" | grep -cxE -- "$want")" -eq 1 ]; then
        ok "a run after a warm reset gives up with its own count"
    else
        fail "a run after a warm reset gives up with its own count: status $status (wanted 6)" "$err"
    fi
    # Standard output and standard error on one screen or file: the end line
    # starts a line of its own after the echo of a number that was never ended.
    "$sim" --input "$work/4" "$elf" >"$work/both" 2>&1
    if grep -qF 'efr32sim:' "$work/both" && ! grep -vE '^efr32sim: ' "$work/both" | grep -qF 'efr32sim:' &&
       grep -qxF 'Enter a number: 4' "$work/both"; then
        ok "the end line starts a line of its own"
    else
        fail "the end line starts a line of its own" "$(cat -v "$work/both")"
    fi
    # A signal while --input - waits for the end of a pipe that stays open
    # ends the run then, before its first instruction.
    mkfifo "$work/open_pipe"
    exec 4<>"$work/open_pipe"
    "$sim" --input - "$elf" <"$work/open_pipe" >"$work/out" 2>"$work/err" &
    pid=$!
    sleep 0.5
    kill -TERM "$pid"
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        fail "SIGTERM ends --input - while it reads: still reading 5 s later"
    fi
    wait "$pid"
    status=$? err=$(cat "$work/err")
    exec 4>&-
    if [ "$status" -eq 143 ] && grep -qxE -- "efr32sim: ended by SIGTERM while the firmware was running $at, after 0 cycles" <<<"$err"; then
        ok "SIGTERM ends --input - while it reads"
    else
        fail "SIGTERM ends --input - while it reads: status $status (wanted 143)" "$err"
    fi
    # So does a signal while a file the run names waits for its other end
    # (a FIFO nobody has opened yet, or one with nothing written to it).
    # what|signal|status|what the simulator did|the arguments, FIFO for the FIFO
    while IFS='|' read -r what signal status doing args; do
        fifo=$work/$what.fifo
        mkfifo "$fifo"
        [ "$doing" = reading ] && exec 4<>"$fifo"
        # shellcheck disable=SC2086  # the arguments are split on purpose
        "$sim" ${args//FIFO/$fifo} </dev/null >"$work/out" 2>"$work/err" &
        pid=$!
        # Once it is the simulator (the job's shell has exec'd it) and its
        # handlers are in (SIGHUP's, bit 0 of SigCgt, comes last), and a
        # moment later, when it waits for the FIFO.
        for _ in $(seq 200); do
            [ "$(readlink "/proc/$pid/exe")" = "$(readlink -f "$sim")" ] &&
                (( 0x$(awk '/^SigCgt/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0) & 1 )) && break
            sleep 0.05
        done
        sleep 0.2
        kill "-$signal" "$pid"
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        if kill -0 "$pid" 2>/dev/null; then
            kill -KILL "$pid"
            fail "SIG$signal while $doing $what: still there 5 s later"
        fi
        wait "$pid"
        status_got=$? err=$(cat "$work/err")
        [ "$doing" = reading ] && exec 4>&-
        want="efr32sim: ended by SIG$signal while $doing $fifo, before the firmware's first instruction"
        if [ "$status_got" -eq "$status" ] && [ "$(tail -n 1 <<<"$err")" = "$want" ]; then
            ok "SIG$signal while $doing $what ends the run (exit $status)"
        else
            fail "SIG$signal while $doing $what ends the run: status $status_got (wanted $status)" "$err"
        fi
    done <<ROWS
image|TERM|143|opening|FIFO
input|TERM|143|opening|--input FIFO $elf
script|INT|130|opening|--script FIFO $elf
vcd|TERM|143|opening|--vcd FIFO $elf
trace_file|INT|130|opening|--trace-file FIFO $elf
input_written_to_by_no_one|TERM|143|reading|--input FIFO $elf
ROWS
    ;;
report)
    # --report measures the stack the core starts on, whatever the image
    # calls its sections: the painted depth is the part of the written RAM
    # that ends at the initial SP.  n is spoken of only where there is one.
    printf '42\r' >"$work/42"
    # The demo with STACK's size made 0xFFFFFFFC: numbers the image gives
    # may not make the simulator allocate more than its RAM.
    cp "$elf" "$work/huge_stack.elf"
    shoff=$(od -An -tu4 -j32 -N4 "$elf" | tr -d ' ')
    index=$(arm-none-eabi-readelf -SW "$elf" | sed -nE 's/^ *\[ *([0-9]+)\] STACK .*/\1/p')
    printf '\xfc\xff\xff\xff' | dd of="$work/huge_stack.elf" bs=1 seek=$((shoff + 40 * index + 20)) conv=notrunc status=none
    while IFS='|' read -r name n_line input image; do
        run --report --input "$input" "$image"
        depth=$(sed -nE 's/^efr32sim: stack: ([0-9]+) bytes used \(painted\)$/\1/p' <<<"$err")
        last=$(sed -nE 's/^efr32sim: RAM written:.* 0x([0-9A-F]{8})-0x([0-9A-F]{8})$/\1 \2/p' <<<"$err")
        written=$(( 0x${last#* } - 0x${last% *} ))
        says_n=$(grep -c '^efr32sim: n ' <<<"$err")
        if [ -n "$depth" ] && [ -n "$last" ] && [ "$depth" -eq "$written" ] && [ "$depth" -gt 0 ] &&
           [ "$says_n" -eq "$n_line" ]; then
            ok "$name: the stack's $depth bytes, n spoken of $n_line times"
        else
            fail "$name: stack ${depth:-?} bytes, written below the top ${written} bytes, n lines $says_n (wanted $n_line)" "$err"
        fi
    done <<ROWS
demo|1|$work/42|$elf
no_stack_section_no_n|0|/dev/null|$images/systick.elf
stack_size_beyond_ram|1|$work/42|$work/huge_stack.elf
ROWS
    ;;
readme_script)
    readme_block readme_script >"$work/typing.script"
    if [ ! -s "$work/typing.script" ]; then
        fail "the README has the script block under its marker"
    else
        run --script "$work/typing.script" "$elf"
        want=$'Enter a number: 42\r\nBefore calling function: n = 42\r\n   Within function: n = 47\r\nAfter  calling function: n = 47\r\n\r'
        if [ "$status" -eq 0 ] && [ "$(cat -v "$work/out")" = "$(printf '%s' "$want" | cat -v)" ]; then
            ok "the README's script runs the dialogue to n = 47"
        else
            fail "the README's script runs the dialogue to n = 47 (status $status)" \
                "$(cat "$work/typing.script"; echo '--- stdout'; cat -v "$work/out"; echo '--- stderr'; cat "$work/err")"
        fi
    fi
    ;;
exit_statuses)
    # The README lists the exit statuses as --help does, from the one table.
    readme_block exit_statuses >"$work/readme"
    "$sim" --help | sed -n '/^Exit status:/,$p' >"$work/help"
    if [ -s "$work/help" ] && cmp -s "$work/readme" "$work/help"; then
        ok "the README's exit statuses are --help's"
    else
        fail "the README's exit statuses are --help's; put this in the README's block:" \
            "$(cat "$work/help"; echo '--- the README has'; cat "$work/readme")"
    fi
    # Each a run can return is in the list.
    for status in 0 1 2 3 4 5 6 7 8 129 130 143; do
        grep -qE "^  $status +[a-z-]" "$work/help" || fail "status $status is listed" "$(cat "$work/help")"
    done
    # 5 is also an image's own fault handler, not only Default_Handler.
    run --input /dev/null "$images/fault.elf"
    if [ "$status" -eq 5 ] && tail -n 1 <<<"$err" | grep -qE '^efr32sim: in the HardFault handler at '; then
        ok "a fault that ends in the image's own HardFault handler: status 5"
    else
        fail "a fault that ends in the image's own HardFault handler: status $status (wanted 5)" "$err"
    fi
    ;;
*)
    echo "unknown case $case"; exit 2 ;;
esac
summary
