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
    echo "term: no serial port $port. Connect the board, or give its port: PORT=/dev/ttyUSB0 make term" >&2
    echo "      (without a board, the simulator offers one: make run-pty)" >&2
    exit 1
fi
exec "${cmd[@]}"
