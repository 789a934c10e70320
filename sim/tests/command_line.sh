#!/usr/bin/env bash
# efr32sim as a person meets it on the command line: images it cannot use,
# options it refuses, the lines that end a run, and the README's examples.
#   command_line.sh CASE EFR32SIM IMAGE.elf README.md
# CASE: bad_images | usage_errors | end_lines | readme_script
set -u
case=$1 sim=$2 elf=$3 readme=$4
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
passes=0 failures=0
ok() { echo "ok   $1"; passes=$((passes+1)); }
fail() { echo "FAIL $1"; [ -n "${2:-}" ] && sed 's/^/    | /' <<<"$2"; failures=$((failures+1)); }

# run ARGS...: the simulator with no input; sets $out, $err and $status.
run() {
    "$sim" "$@" </dev/null >"$work/out" 2>"$work/err"
    status=$?
    out=$(cat "$work/out") err=$(cat "$work/err")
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
    # Every unusable image: one line naming the file and the reason, exit 1.
    : >"$work/empty.elf"
    printf 'hello world\n' >"$work/short.elf"
    head -c 200 "$elf" >"$work/truncated.elf"
    head -c 100 /dev/zero | tr '\0' 'x' >"$work/text.elf"
    mkdir "$work/dir.elf"
    # The real image with one header byte changed: ELF class, then machine.
    patched() { cp "$elf" "$work/$1" && printf "$3" | dd of="$work/$1" bs=1 seek="$2" conv=notrunc status=none; }
    patched elf64.elf 4 '\x02'
    patched x86.elf 18 '\x03'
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
not_arm|$work/x86.elf|not a 32-bit little-endian ARM ELF file (32-bit, x86)
unreadable|/proc/self/mem|cannot read: Input/output error
no_vector_table|$work/novec.elf|no vector table: the image loads nothing at address 0, where the core reads its initial SP and reset vector
ROWS
    # Root reads a file of mode 000 all the same.
    if [ "$(id -u)" -ne 0 ]; then
        cp "$elf" "$work/locked.elf" && chmod 000 "$work/locked.elf"
        expect_line no_permission 1 "efr32sim: $work/locked.elf: cannot read: Permission denied" -- "$work/locked.elf"
    fi
    ;;
readme_script)
    # The block under the README's marker, as a person would copy it.
    awk '/<!-- The test sim.cli.readme_script/ { marked = 1; next }
         marked && /^ *```/ { if (inside) exit; inside = 1; next }
         inside { sub(/^  /, ""); print }' "$readme" >"$work/typing.script"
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
*)
    echo "unknown case $case"; exit 2 ;;
esac
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
