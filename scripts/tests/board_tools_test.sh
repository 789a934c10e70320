#!/usr/bin/env bash
# The flash and terminal commands, as far as they can be checked without a
# board: the command lines they build, and the clear failure when the adapter
# or the serial port is not there.
set -u
cd "$(dirname "$0")/../.."
source scripts/need.sh
source scripts/report.sh
# Without a board they still run: OpenOCD to find no adapter, picocom's
# script to find no port.
need openocd openocd
need picocom picocom
image=${1:?image}

check() {  # NAME EXPECTED_STATUS EXPECTED_TEXT -- COMMAND...
    local name=$1 want_status=$2 want_text=$3
    shift 4
    local out status
    out=$("$@" 2>&1); status=$?
    if [ "$status" -eq "$want_status" ] && grep -qF -- "$want_text" <<<"$out"; then
        ok "$name"
    else
        fail "$name: status $status (wanted $want_status), output:" "$out"
    fi
}

# one_line NAME TEXT UNWANTED -- COMMAND...: fails with exit 1 and exactly
# one line of output, which holds TEXT and not UNWANTED (unless empty).
one_line() {
    local name=$1 want_text=$2 unwanted=$3
    shift 4
    local out status
    out=$("$@" 2>&1); status=$?
    if [ "$status" -eq 1 ] && [ "$(wc -l <<<"$out")" -eq 1 ] && grep -qF -- "$want_text" <<<"$out" &&
       { [ -z "$unwanted" ] || ! grep -qF -- "$unwanted" <<<"$out"; }; then
        ok "$name"
    else
        fail "$name: status $status, wanted one line with \"$want_text\"${unwanted:+ and without \"$unwanted\"}:" "$out"
    fi
}

# make flash builds the image it writes, and not the simulator it has no use
# for (make -n prints what it would run and runs nothing).
make_flash=$(make -n -C "$(pwd)" flash 2>&1)
if grep -qF -- '--target firmware' <<<"$make_flash" && ! grep -qE 'efr32sim|--target +memmap' <<<"$make_flash"; then
    ok make_flash_builds_the_firmware_only
else
    fail make_flash_builds_the_firmware_only: "$make_flash"
fi

check flash_command_default 0 "openocd -f interface/jlink.cfg -c transport\\ select\\ swd -f target/efm32.cfg -c program\\ $image\\ verify\\ reset\\ exit" \
    -- scripts/flash.sh --dry-run "$image"
check flash_adapter_setting 0 "-f interface/cmsis-dap.cfg" -- env ADAPTER=cmsis-dap scripts/flash.sh --dry-run "$image"
# Without a board: the one line, naming the log that keeps OpenOCD's output.
log=$(dirname "$image")/openocd.log
rm -f "$log"
one_line flash_without_board "flash: no jlink debug adapter found" "" -- scripts/flash.sh "$image"
if grep -qF "OpenOCD's output: $log" <<<"$(scripts/flash.sh "$image" 2>&1)" && grep -qiE "j-link|openocd" "$log"; then
    ok flash_keeps_openocds_output
else
    fail "flash_keeps_openocds_output: no log at $log, or the line does not name it"
fi
one_line flash_hint_without_adapter_setting "(e.g. ADAPTER=cmsis-dap make flash)" "" -- scripts/flash.sh "$image"
one_line flash_hint_fits_the_adapter_set "no cmsis-dap debug adapter found" "ADAPTER=cmsis-dap" -- \
    env ADAPTER=cmsis-dap scripts/flash.sh "$image"
check flash_unknown_adapter 1 "interface/no-such-probe.cfg" -- env ADAPTER=no-such-probe scripts/flash.sh "$image"
check flash_missing_image 1 "flash: no image at /nonexistent.elf" -- scripts/flash.sh /nonexistent.elf
check flash_missing_openocd 1 "not found" -- env OPENOCD=/nonexistent/openocd scripts/flash.sh "$image"
check term_command_default 0 "picocom --baud 115200 --databits 8 --parity n --stopbits 1 --flow n /dev/ttyACM0" \
    -- scripts/term.sh --dry-run
check term_port_setting 0 "--flow n /dev/ttyUSB3" -- env PORT=/dev/ttyUSB3 scripts/term.sh --dry-run
one_line term_without_board "term: no serial port /dev/nonexistent-tty" "" -- scripts/term.sh /dev/nonexistent-tty
one_line term_default_port_missing "no serial port /dev/ttyACM0, the default" "" -- \
    env -u PORT PICOCOM=picocom scripts/term.sh
# A port that was set is not suggested again as if it were news.
one_line term_hint_fits_the_port_set "no serial port /dev/ttyUSB7" "PORT=/dev/ttyUSB7" -- \
    env PORT=/dev/ttyUSB7 scripts/term.sh

summary
