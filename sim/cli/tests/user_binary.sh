#!/usr/bin/env bash
# The efr32sim a person runs is the optimised one, without sanitizers, and
# runs the dialogue as the checked build does.
#   user_binary.sh EFR32SIM IMAGE.elf
set -uo pipefail
sim=$1 elf=$2
source "$(dirname "$0")/../../../scripts/need.sh"
need nm binutils
status=0
symbols=$(nm "$sim")
if grep -q -E '__asan_init|__ubsan_handle' <<<"$symbols"; then
    echo "FAIL $sim is built with a sanitizer"
    status=1
fi
out=$(printf '42\r' | "$sim" -q "$elf" 2>&1)
if ! grep -q 'After  calling function: n = 47' <<<"$out"; then
    echo "FAIL the dialogue did not finish:"
    printf '%s\n' "$out" | sed 's/^/    | /'
    status=1
fi
[ "$status" -eq 0 ] && echo "PASS $sim: optimised, unsanitized, runs the dialogue"
exit "$status"
