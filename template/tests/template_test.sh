#!/usr/bin/env bash
# An image of one's own, built as the README says (make image) and run on
# the board: the template itself, one with a handler of its own, and the
# mistakes its linker script must refuse.
#   template_test.sh CASE REPO EFR32SIM
# CASE: runs | vectors | override | link_checks
set -uo pipefail
case_=$1 repo=$2 sim=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in arm-none-eabi-g++ arm-none-eabi-readelf arm-none-eabi-objcopy cmake make; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (apt-get install gcc-arm-none-eabi cmake make)"; exit 1; }
done
fail() { echo "FAIL: $*"; exit 1; }

# build NAME SOURCE...: make image into $work; the ELF's path on stdout.
build() {
    local name=$1; shift
    make -s -C "$repo" image BUILD="$work" NAME="$name" SRC="$*" JOBS=2 >"$work/$name.make" 2>&1 ||
        { cat "$work/$name.make" >&2; fail "make image of $name failed" >&2; }
    grep -q "warning:" "$work/$name.make" && { cat "$work/$name.make" >&2; fail "$name builds with warnings" >&2; }
    echo "$work/images/$name.elf"
}

# expect_lines OUTPUT LINE...: each LINE is a whole line of OUTPUT, in order.
expect_lines() {
    local out=$1 rest; shift
    rest=$out
    for line in "$@"; do
        grep -qxF "$line" <<<"$rest" || { printf '%s\n' "$out"; fail "no line \"$line\" (in this order)"; }
        rest=$(sed -n "/^$(sed 's/[][\.*^$/]/\\&/g' <<<"$line")\$/,\$p" <<<"$rest" | tail -n +2)
    done
}

# run ELF: the board's run, its CR LF as LF, in $out and its exit status in $status.
run() {
    "$sim" --input /dev/null "$1" >"$work/run.out" 2>&1
    status=$?
    out=$(tr -d '\r' <"$work/run.out")
}

# The 67 words of the vector table, one per line in hex.
vector_words() {
    arm-none-eabi-objcopy -O binary -j .vectors "$1" "$work/vectors.bin" || fail "no .vectors in $1"
    od -An -tx4 -v -w4 "$work/vectors.bin" | tr -d ' '
}
# "NAME BIND" of the function symbol at address A (hex, Thumb bit set).
symbols_at() {
    arm-none-eabi-readelf -sW "$1" | awk -v a="$2" '$4 == "FUNC" && $2 == a { print $8, $5 }'
}

case $case_ in
runs)
    elf=$(build template) || exit 1
    # The FPU variant: FP instructions and FP arguments in FP registers.
    attrs=$(arm-none-eabi-readelf -A "$elf")
    grep -q 'Tag_FP_arch: VFPv4-D16' <<<"$attrs" || { echo "$attrs"; fail "not built for the FPv4-SP-D16 FPU"; }
    grep -q 'Tag_ABI_VFP_args: VFP registers' <<<"$attrs" || { echo "$attrs"; fail "not built for the hard-float ABI"; }
    run "$elf"
    expect_lines "$out" "Hello from an image of my own" "sqrt(2) = 1.414" "3 SysTick interrupts"
    grep -q '^efr32sim: halted in an endless loop at 0x[0-9A-F]* (main+[0-9]*) after [0-9]* cycles$' <<<"$out" ||
        { echo "$out"; fail "the run does not end halted in main"; }
    [ "$status" -eq 0 ] || { echo "$out"; fail "exit status $status, not 0"; }
    grep -q 'NOCP\|fault' <<<"$out" && { echo "$out"; fail "a fault: the FPU was not on before main"; }
    echo "ok: the template builds, uses the FPU and runs to its end" ;;
vectors)
    elf=$(build template) || exit 1
    mapfile -t words < <(vector_words "$elf")
    [ "${#words[@]}" -eq 67 ] || fail "the vector table has ${#words[@]} words, not 67"
    mapfile -t names < <(sed -n 's/^EFR32_IRQ(\([0-9]*\), \([A-Z0-9_]*\), .*/\1 \2/p' "$repo/template/interrupts.def")
    [ "${#names[@]}" -eq 51 ] || fail "interrupts.def lists ${#names[@]} interrupts, not 51"
    default=$(arm-none-eabi-readelf -sW "$elf" | awk '$8 == "Default_Handler" { print $2 }')
    [ -n "$default" ] || fail "no Default_Handler"
    for entry in "${names[@]}"; do
        irq=${entry% *} name=${entry#* }_Handler
        word=${words[$((16 + irq))]}
        syms=$(symbols_at "$elf" "$word")
        grep -qx "$name WEAK" <<<"$syms" || { echo "$syms"; fail "IRQ $irq's vector 0x$word is not the weak $name"; }
        [ "$word" = "$default" ] || fail "IRQ $irq's vector 0x$word is not Default_Handler's 0x$default"
    done
    # Each entry is its own interrupt's: with every handler defined, entry
    # 16 + n points at IRQ n's, and at no other.
    sed -n 's/^EFR32_IRQ(\([0-9]*\), \([A-Z0-9_]*\), .*/extern "C" void \2_Handler() { __asm__ volatile("bkpt #\1"); }/p' \
        "$repo/template/interrupts.def" >"$work/handlers.cpp"
    elf=$(build handlers "$repo/template/main.cpp" "$work/handlers.cpp") || exit 1
    mapfile -t words < <(vector_words "$elf")
    for entry in "${names[@]}"; do
        irq=${entry% *} name=${entry#* }_Handler
        syms=$(symbols_at "$elf" "${words[$((16 + irq))]}")
        grep -qx "$name GLOBAL" <<<"$syms" || { echo "$syms"; fail "with every handler defined, IRQ $irq's vector is not $name"; }
    done
    echo "ok: 51 device vectors, each the weak NAME_Handler alias of Default_Handler, each replaced by its own" ;;
override)
    elf=$(build override "$repo/template/tests/override.cpp") || exit 1
    mapfile -t words < <(vector_words "$elf")
    syms=$(symbols_at "$elf" "${words[$((16 + 18))]}")
    grep -qx "GPIO_ODD_Handler GLOBAL" <<<"$syms" || { echo "$syms"; fail "IRQ 18's vector is not the image's own GPIO_ODD_Handler"; }
    run "$elf"
    expect_lines "$out" "GPIO_ODD_Handler called" "back in main"
    grep -qF 'TIMER0 returned' <<<"$out" && { echo "$out"; fail "TIMER0's interrupt returned"; }
    grep -q '^efr32sim: in Default_Handler at 0x[0-9A-F]* (Default_Handler) (IRQ 11' <<<"$out" ||
        { echo "$out"; fail "TIMER0's interrupt does not end in Default_Handler, named as such"; }
    [ "$status" -eq 5 ] || { echo "$out"; fail "exit status $status, not 5"; }
    echo "ok: the image's own handler is called, the others stay Default_Handler" ;;
link_checks)
    # Each mistake must fail the link with the linker script's own reason.
    check() {
        local name=$1 expect=$2 code=$3
        printf '%s\n' "$code" >"$work/$name.cpp"
        if make -s -C "$repo" image BUILD="$work" NAME="$name" SRC="$repo/template/main.cpp $work/$name.cpp" \
                JOBS=2 >"$work/$name.make" 2>&1; then
            fail "$name: links, but must not"
        fi
        grep -qF "$expect" "$work/$name.make" || { cat "$work/$name.make"; fail "$name: not refused with \"$expect\""; }
        echo "ok   $name: refused ($expect)"
    }
    check constructor "nothing runs constructors" \
        'volatile int level = 1; struct Lamp { Lamp() : on(level) {} int on; }; Lamp lamp;'
    check ram_full "RAM is full" \
        'char big[250 * 1024]; char* keep() { return big; } extern "C" void PendSV_Handler() { big[0] = 1; }'
    check second_table "the vector table must hold 67 words" \
        '[[gnu::section(".vectors"), gnu::used]] const unsigned extra_vector = 0;'
    ;;
*) fail "unknown case $case_" ;;
esac
