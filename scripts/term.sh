#!/usr/bin/env bash
# Opens the board's serial port (USART0 through the kit's USB serial bridge)
# with picocom at 115200 8N1, no flow control.  Ctrl-A Ctrl-X leaves picocom.
#
#   scripts/term.sh [--dry-run] [PORT]
#
# Settings: PORT (default /dev/ttyACM0), PICOCOM (default picocom).
set -euo pipefail

dry_run=0
if [ "${1:-}" = "--dry-run" ]; then dry_run=1; shift; fi
port=${1:-${PORT:-/dev/ttyACM0}}
picocom=${PICOCOM:-picocom}

cmd=("$picocom" --baud 115200 --databits 8 --parity n --stopbits 1 --flow n "$port")

if [ "$dry_run" -eq 1 ]; then
    printf '%q ' "${cmd[@]}"; echo
    exit 0
fi
if ! command -v "$picocom" >/dev/null; then
    echo "term: $picocom not found (apt-get install picocom, or run scripts/setup.sh)" >&2
    exit 1
fi
if [ ! -e "$port" ]; then
    # What is there instead, so that the hint fits this machine.
    shopt -s nullglob
    found=(/dev/ttyACM* /dev/ttyUSB*)
    if [ ${#found[@]} -gt 0 ]; then
        ports="serial ports here: ${found[*]} (PORT=${found[0]} make term)"
    else
        ports="no USB serial port here now (without a board: make run-pty)"
    fi
    if [ -n "${1:-}${PORT:-}" ]; then
        echo "term: no serial port $port; $ports" >&2
    else
        echo "term: no serial port $port, the default: connect the board's USB port, or name another with PORT; $ports" >&2
    fi
    exit 1
fi
exec "${cmd[@]}"
