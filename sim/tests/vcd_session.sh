#!/usr/bin/env bash
# efr32sim --vcd on the real dialogue, read back by a decoder no one here
# wrote: sigrok-cli's UART decoder, at the port's rate, must find exactly the
# bytes the terminal showed on PA0 and exactly the bytes typed on PA1.
# The README's own sigrok-cli commands must do the same, in a few seconds.
#   vcd_session.sh EFR32SIM IMAGE.elf README.md
set -euo pipefail
sim=$1
elf=$2
readme=$3
source "$(dirname "$0")/../../scripts/need.sh"
need sigrok-cli sigrok-cli

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

printf -- '-2147483647\r' >"$dir/typed"
"$sim" -q --input "$dir/typed" --vcd "$dir/dialogue.vcd" "$elf" >"$dir/shown"
grep -q "After  calling function: n = -2147483642" "$dir/shown" || {
    echo "vcd_session: the dialogue did not finish:"
    cat "$dir/shown"
    exit 1
}

# USART0's rate: 19 MHz / (16 * (1 + 2376/256)) = 115 501.5 bit/s.  The
# first byte goes out a second in, after the LFXO has started, and sigrok-cli
# samples the file at 1 GHz: idle stretches over 1 ms are shortened to 1 ms,
# far longer than a frame, so that it does not sample a silent second.
decode() {
    sigrok-cli -i "$dir/dialogue.vcd" -I vcd:compress=1000000 -P uart:baudrate=115502:tx=PA0:rx=PA1 -B "uart=$1"
}
decode tx >"$dir/pa0"
decode rx >"$dir/pa1"

status=0
if ! cmp -s "$dir/pa0" "$dir/shown"; then
    echo "vcd_session: PA0 decodes to other bytes than the terminal showed"
    diff <(od -An -c "$dir/pa0") <(od -An -c "$dir/shown") | head -20
    status=1
fi
if ! cmp -s "$dir/pa1" "$dir/typed"; then
    echo "vcd_session: PA1 decodes to other bytes than were typed"
    diff <(od -An -c "$dir/pa1") <(od -An -c "$dir/typed") | head -20
    status=1
fi

# The README's commands, as a person copies them, on this file: each names
# one direction, decodes it exactly, and takes seconds, not the half minute
# sigrok-cli spends reading a nanosecond sample file at 1 GHz.
readme_commands=$(grep -E '^sigrok-cli -i /tmp/dialogue.vcd ' "$readme" || true)
if [ "$(grep -c . <<<"$readme_commands")" -ne 2 ]; then
    echo "vcd_session: the README's \"Looking at the wire\" has not its two sigrok-cli commands"
    status=1
fi
while read -r command; do
    [ -n "$command" ] || continue
    case $command in
        *uart=tx) want=$dir/shown ;;
        *uart=rx) want=$dir/typed ;;
        *) echo "vcd_session: the README's command names no one direction: $command"; status=1; continue ;;
    esac
    start=$SECONDS
    if ! timeout 20 bash -c "${command//\/tmp\/dialogue.vcd/$dir/dialogue.vcd}" >"$dir/readme_out"; then
        echo "vcd_session: the README's command failed or took over 20 s: $command"
        status=1
    elif ! cmp -s "$dir/readme_out" "$want"; then
        echo "vcd_session: the README's command decodes other bytes: $command"
        status=1
    else
        echo "vcd_session: $((SECONDS - start)) s: $command"
    fi
done <<<"$readme_commands"

# A file that cannot be written is a one-line error, not a run without it.
if "$sim" -q --input "$dir/typed" --vcd "$dir/no/such/dir/x.vcd" "$elf" >/dev/null 2>"$dir/err"; then
    echo "vcd_session: an unwritable --vcd file was accepted"
    status=1
elif ! grep -q "^efr32sim: $dir/no/such/dir/x.vcd: cannot write: " "$dir/err" || [ "$(wc -l <"$dir/err")" -ne 1 ]; then
    echo "vcd_session: unexpected message for an unwritable --vcd file:"
    cat "$dir/err"
    status=1
fi

[ $status -eq 0 ] && echo "vcd_session: $(wc -c <"$dir/pa0") bytes on PA0 and $(wc -c <"$dir/pa1") on PA1 decode as sent"
exit $status
