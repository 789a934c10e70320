#!/usr/bin/env bash
# Links the real firmware sources together with one deliberate mistake at a
# time and expects the linker script to refuse each with its own message; the
# unmodified sources must still link.
set -u
env_file=$1
# shellcheck disable=SC1090
source "$env_file"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sources=("$SRCDIR/main.cpp" "$SRCDIR/terminal/serial.cpp" "$SRCDIR/terminal/text.cpp" "$SRCDIR/startup/startup.cpp")
objects=()
for src in "${sources[@]}"; do
    obj="$work/$(basename "$src" .cpp).o"
    # shellcheck disable=SC2086
    "$CXX" $CXXFLAGS -c "$src" -o "$obj" || { echo "FAIL: cannot compile $src"; exit 1; }
    objects+=("$obj")
done

failures=0
passes=0

# link NAME EXPECTED_MESSAGE [EXTRA_SOURCE] [LINKER_SCRIPT]
# EXPECTED_MESSAGE empty: the link must succeed.
link() {
    local name=$1 expect=$2 extra=${3:-} script=${4:-$LINKER_SCRIPT}
    local objs=("${objects[@]}")
    if [ -n "$extra" ]; then
        printf '%s\n' "$extra" > "$work/$name.cpp"
        # shellcheck disable=SC2086
        "$CXX" $CXXFLAGS -Wno-error -c "$work/$name.cpp" -o "$work/$name.o" || { echo "FAIL $name: cannot compile"; failures=$((failures+1)); return; }
        objs+=("$work/$name.o")
    fi
    # The extra source's keep() is a root for garbage collection, as if the
    # application used what it defines.
    local flags="${LDFLAGS//-T$LINKER_SCRIPT/-T$script} -Wl,--undefined=keep"
    # shellcheck disable=SC2086
    if out=$("$CXX" $flags "${objs[@]}" -o "$work/$name.elf" 2>&1); then
        if [ -z "$expect" ]; then echo "ok   $name: links"; passes=$((passes+1))
        else echo "FAIL $name: linked, expected \"$expect\""; failures=$((failures+1)); fi
    else
        if [ -n "$expect" ] && grep -qF -- "$expect" <<<"$out"; then echo "ok   $name: refused: $expect"; passes=$((passes+1))
        else echo "FAIL $name: $out"; failures=$((failures+1)); fi
    fi
}

drift() {  # a copy of the linker script with one substitution
    sed "$1" "$LINKER_SCRIPT" > "$work/$2.ld"
    echo "$work/$2.ld"
}

link unmodified ""
link initialised_data "initialised RAM data" 'int counter = 3; extern "C" int* keep() { return &counter; }'
link zeroed_data "zero-initialised RAM data" 'int counter; extern "C" int* keep() { return &counter; }'
link static_constructor "static constructors" '[[gnu::constructor]] static void early() { *reinterpret_cast<volatile unsigned*>(0x4001000C) = 5; }'
link second_ram_variable "the RAM section must hold exactly n" '[[gnu::section("RAM")]] int other; extern "C" int* keep() { return &other; }'
link stack_too_small "the initial stack pointer must be 0x20002008" "" "$(drift 's/^STACK_SIZE = 4096;/STACK_SIZE = 2048;/' stack)"
link heap_too_large "HEAP must be 4096 bytes" "" "$(drift 's/^HEAP_SIZE  = 4096;/HEAP_SIZE  = 8192;/' heap)"
link stack_misaligned "STACK must start at 0x20001008" "" "$(drift 's/STACK (NOLOAD) : ALIGN(8)/STACK (NOLOAD) : ALIGN(16)/' align)"
link vectors_moved "the vector table must be at address 0" "" "$(drift 's/RESET 0x00000000 :/RESET 0x00000100 :/' vectors)"
link short_vector_table "the vector table must be 67 words" \
    'extern "C" [[gnu::section("RESET"), gnu::used]] const unsigned extra_vector = 0;'

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
