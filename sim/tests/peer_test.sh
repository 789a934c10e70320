#!/usr/bin/env bash
# The architecture checks on a peer no one here wrote.
#   peer_test.sh qemu EXPECTED MPS2_ELF
#       QEMU's mps2-an386 must print exactly the lines the Armv7-M rules give.
#   peer_test.sh compare EXPECTED MPS2_ELF EFR32SIM EFR32_ELF
#       the simulator must print the same lines as QEMU.
# Without qemu-system-arm it fails with the line that names the package.
set -euo pipefail

mode=$1 expected=$2 mps2_elf=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/../../scripts/need.sh"
need qemu-system-arm qemu-system-arm

# UART0 of the board on standard output; the image ends QEMU through
# semihosting's exit call, and the timeout catches an image that never does.
if ! timeout 60 qemu-system-arm -M mps2-an386 -display none -monitor none -serial stdio \
        -semihosting-config enable=on,target=native -kernel "$mps2_elf" </dev/null >"$work/qemu.raw" 2>"$work/qemu.err"; then
    echo "peer test: qemu-system-arm failed or did not end within 60 s:"
    cat "$work/qemu.err" "$work/qemu.raw"
    exit 1
fi
tr -d '\r' <"$work/qemu.raw" >"$work/qemu.txt"

case $mode in
    qemu)
        if ! diff -u "$expected" "$work/qemu.txt"; then
            echo "peer test: QEMU's lines differ from the expected ones (- expected, + QEMU)"
            exit 1
        fi
        ;;
    compare)
        sim=$4 efr32_elf=$5
        status=0
        timeout 60 "$sim" --input /dev/null "$efr32_elf" >"$work/sim.raw" 2>"$work/sim.err" || status=$?
        tr -d '\r' <"$work/sim.raw" >"$work/sim.txt"
        if ! diff -u "$work/qemu.txt" "$work/sim.txt"; then
            echo "peer test: the simulator's lines differ from QEMU's (- QEMU, + efr32sim; exit status $status):"
            cat "$work/sim.err"
            exit 1
        fi
        ;;
    *)
        echo "peer test: unknown mode $mode"
        exit 2
        ;;
esac
echo "peer test ($mode): $(wc -l <"$work/qemu.txt") lines agree"
