#!/usr/bin/env bash
# bench on the real image: exits 0 and prints every row of both tables, so
# that a change to the board or the image cannot quietly break it.
set -u
bench=${1:?bench} image=${2:?image} build=${3:?firmware build dir} compute=${4:?compute image} sim=${5:?efr32sim}
# One run of each timing: this checks the rows, not the figures.
out=$("$bench" --runs 1 "$image" "$build" "$compute" "$sim" 2>&1); status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL bench exited $status:"; sed 's/^/    /' <<<"$out"; exit 1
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
    "| Sim: compute-bound image on bare Unicorn, no hooks," "| Sim: compute-bound image on efr32sim's board,"
    "| Sim: speed against bare Unicorn, compute-bound image |"
    "| Sim: instructions per host second, compute-bound image |"
    "| Sim: speed against the chip's 19 MHz, compute-bound image |"
    "| Sim: the piped dialogue (\"-2147483647\\r\") as a process, start to exit,"
)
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
