#!/usr/bin/env bash
# memmap on the real image shows each region where the linker script put it.
set -u
out=$("$1" "$2") || { echo "memmap failed"; exit 1; }
printf '%s\n' "$out"
status=0
for want in 'HEAP    0x20000000 0x20001000    4096' 'RAM     0x20001000 0x20001004       4' \
            '0x20001004 0x20001008       4  free' 'STACK   0x20001008 0x20002008    4096' \
            'RESET   0x00000000 0x0000010C     268' '__Vectors_Size  0x0000010C  (absolute)' \
            '67 words: initial SP 0x20002008' '59 to Default_Handler, 6 zero, 0 other' \
            'RAM:   8200 of 262144 bytes reserved (3.13 %), 0x20000000-0x20002008'; do
    grep -qF -- "$want" <<<"$out" || { echo "missing: $want"; status=1; }
done
if grep -q "unexpected section\|missing" <<<"$out"; then echo "memmap found something unexpected"; status=1; fi
exit "$status"
