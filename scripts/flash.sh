#!/usr/bin/env bash
# Writes the firmware image into the board's flash with OpenOCD over SWD,
# verifies it and resets the board.
#
#   scripts/flash.sh [--dry-run] [IMAGE.elf]
#
# Settings (environment or make variables):
#   ADAPTER   OpenOCD interface script: jlink (default; the J-Link on Silicon
#             Labs starter kits), cmsis-dap, stlink, ...
#   OPENOCD   the openocd program (default: openocd)
set -euo pipefail

dry_run=0
if [ "${1:-}" = "--dry-run" ]; then dry_run=1; shift; fi
image=${1:-build/firmware/demo.elf}
adapter=${ADAPTER:-jlink}
openocd=${OPENOCD:-openocd}

cmd=("$openocd" -f "interface/$adapter.cfg" -c "transport select swd" -f target/efm32.cfg
     -c "program $image verify reset exit")

if [ "$dry_run" -eq 1 ]; then
    printf '%q ' "${cmd[@]}"; echo
    exit 0
fi
if [ ! -f "$image" ]; then
    echo "flash: no image at $image (build it first: make build)" >&2
    exit 1
fi
if ! command -v "$openocd" >/dev/null; then
    echo "flash: $openocd not found (apt-get install openocd, or run scripts/setup.sh)" >&2
    exit 1
fi

# OpenOCD's own output is long; it goes to a log beside the image, and the
# person reads one line that says what to do.
log=$(dirname "$image")/openocd.log
if "${cmd[@]}" >"$log" 2>&1; then
    echo "flash: $image written, verified, board reset (OpenOCD's output: $log)"
    exit 0
fi
# The hint offers what has not been tried yet.
others=()
for a in jlink cmsis-dap stlink; do [ "$a" != "$adapter" ] && others+=("$a"); done
if [ -n "${ADAPTER:-}" ]; then
    how="or choose another with ADAPTER (${others[*]}, ...)"
else
    how="or set ADAPTER for another one (e.g. ADAPTER=${others[0]} make flash)"
fi
if grep -qiE "no j-link device found|unable to open cmsis-dap|no cmsis-dap device|open failed|unable to find|no device found|libusb|couldn't open" "$log"; then
    echo "flash: no $adapter debug adapter found. Connect the board's debug USB port, $how. OpenOCD's output: $log" >&2
elif grep -qiE "can't find interface/" "$log"; then
    echo "flash: OpenOCD has no interface script interface/$adapter.cfg; check ADAPTER (e.g. ${others[*]}). OpenOCD's output: $log" >&2
else
    echo "flash: OpenOCD failed: $(grep -m1 -E '^Error' "$log" || tail -n 1 "$log"). OpenOCD's output: $log" >&2
fi
exit 1
