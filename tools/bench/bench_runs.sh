#!/usr/bin/env bash
# bench on the real image and the short speed images: exits 0, says what it
# is doing as it goes, and prints every row of both tables, so that a change
# to the board or the images cannot quietly break it.
set -u
source "$(dirname "$0")/../../scripts/need.sh"
need qemu-system-arm qemu-system-arm
bench=${1:?bench} image=${2:?image} build=${3:?firmware build dir} sim=${4:?efr32sim} images=${5:?speed images dir}
# One run of each timing: this checks the rows, not the figures.
err=$(mktemp)
trap 'rm -f "$err"' EXIT
out=$("$bench" --runs 1 --short "$image" "$build" "$sim" "$images" 2>"$err"); status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL bench exited $status:"; sed 's/^/    /' "$err"; sed 's/^/    /' <<<"$out"; exit 1
fi
# Progress on standard error, the table alone on standard output.
for step in "the dialogue's speed" "runs of compute.S and of the workload" "run 1 of 1 (efr32sim, bare Unicorn, QEMU):" \
            "an --input file of" "a script of" "each library routine"; do
    grep -q "^bench: .*$step" "$err" || { echo "FAIL no progress line about \"$step\":"; sed 's/^/    /' "$err"; exit 1; }
done
if grep -v '^bench: ' "$err" | grep -q .; then
    echo "FAIL standard error holds more than progress lines:"; sed 's/^/    /' "$err"; exit 1
fi
rows=(
    "| Flash: RESET (vector table) |" "| Flash: .text |" "| Flash: .rodata |"
    "| Flash: total written (PT_LOAD contents) |"
    "| RAM: HEAP |" "| RAM: n (section RAM) |" "| RAM: gap before STACK (alignment) |" "| RAM: STACK |"
    "| RAM: total, HEAP to top of STACK |"
    "| Stack: deepest measured (painted, dialogue with" "| Stack: deepest from -fstack-usage and the call graph |"
    "| Reset → first TXDATA write |" "| Reset → first byte's frame complete on the wire |"
    "| RX: longest gap between RXDATA reads, ReadInt," "| RX: longest gap between RXDATA reads, ReadString,"
    "| RX: longest gap between RXDATA reads, ReadHex," "| RX: frame time at the port's"
    "| RX: headroom (frame time / longest gap) |"
    "| Sim: simulated cycles per host second, fresh board," "| Sim: ratio to the chip's 19 MHz, fresh board |"
    "| Sim: instructions executed per host second, fresh board |"
    "| Sim: simulated cycles per host second, after a warm reset," "| Sim: ratio to the chip's 19 MHz, after a warm reset |"
    "| Sim: instructions executed per host second, after a warm reset |"
    "| Sim: efr32sim and QEMU from start to exit around a short run"
    "| Sim: the piped dialogue (\"-2147483647\\r\") as a process, start to exit,"
    "| Sim: an --input file of 64 KiB (\"42\\r\", then filler) on the demo," "| Sim: a script of 1000 pairs of delay 10"
)
for workload in compute.S "the workload"; do
    rows+=("| Sim: $workload on efr32sim as make run builds it," "| Sim: $workload on bare Unicorn, no hooks,"
           "| Sim: $workload on QEMU's mps2-an386 with -icount shift=0," "| Sim: speed against QEMU -icount, $workload |"
           "| Sim: speed against bare Unicorn, $workload |" "| Sim: instructions per host second, $workload |"
           "| Sim: speed against the chip's 19 MHz, $workload |")
done
for routine in WriteDec WriteInt WriteHex WriteString ReadInt ReadHex ReadString; do
    rows+=("| $routine |")  # typical and worst case: checked for two below
done
rows+=("| NewLine |")
missing=0
for row in "${rows[@]}"; do
    grep -qF -- "$row" <<<"$out" || { echo "FAIL no row starting \"$row\""; missing=1; }
done
for routine in WriteDec WriteInt WriteHex WriteString ReadInt ReadHex ReadString; do
    n=$(grep -cF -- "| $routine |" <<<"$out")
    [ "$n" -ge 2 ] || { echo "FAIL $routine: $n rows, wanted typical and worst case"; missing=1; }
done
# The chain of the stack row names the frames it adds up.
grep -qE '^\| Stack: deepest from -fstack-usage and the call graph \| [0-9]+ B: .*main [0-9]+ ' <<<"$out" ||
    { echo "FAIL the stack row does not show a chain through main"; missing=1; }
if [ "$missing" -ne 0 ]; then sed 's/^/    /' <<<"$out"; exit 1; fi
echo "ok   bench printed every row"
