#!/usr/bin/env bash
# Every script and test that runs a tool, run with that tool taken off PATH:
# each must fail, with the line that names the package to install, instead
# of passing or failing obscurely.
#   missing_tools_test.sh BUILD_DIR EFR32SIM IMAGE.elf
set -u
cd "$(dirname "$0")/../.."
build=$1 sim=$2 elf=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0 failures=0

# without TOOL: a directory for PATH with everything of the system's PATH
# but TOOL.
without() {
    local farm="$work/without-$1" dir
    if [ ! -d "$farm" ]; then
        mkdir "$farm"
        # Earlier directories win, as on PATH; ln refuses the names already there.
        for dir in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
            [ -d "$dir" ] && ln -s "$dir"/* "$farm"/ 2>/dev/null
        done
        rm -f "$farm/$1"
    fi
    echo "$farm"
}

# check TOOL PACKAGE -- COMMAND...: fails, and says "apt-get install PACKAGE".
check() {
    local tool=$1 package=$2
    shift 3
    check_says "$tool" "apt-get install $package" -- "$@"
}

# check_says TOOL TEXT -- COMMAND...: fails, and the output holds TEXT.
check_says() {
    local tool=$1 package=$2
    shift 3
    local out status
    out=$(PATH=$(without "$tool") timeout 60 "$@" 2>&1 </dev/null); status=$?
    if [ "$status" -ne 0 ] && grep -qF -- "$package" <<<"$out"; then
        echo "ok   without $tool: $2 fails and says: $package"; passes=$((passes+1))
    else
        echo "FAIL without $tool: $* exited $status, output:"; sed 's/^/    | /' <<<"$out"
        failures=$((failures+1))
    fi
}

check clang-tidy clang-tidy -- bash scripts/analyse.sh "$build"
check cppcheck cppcheck -- bash scripts/analyse.sh "$build"
check gdb-multiarch gdb-multiarch -- bash sim/debug/tests/gdb_session.sh session "$sim" "$elf"
check gdb-multiarch gdb-multiarch -- bash tools/history_bench/history_bench.sh "$sim" \
    "$build/tools/history_bench/long_loop.elf" "$build/tools/bench/images/compute-efr32-short.elf" 1000000
check tmux tmux -- bash sim/cli/tests/terminal_session.sh "$sim" "$elf"
check picocom picocom -- bash sim/cli/tests/terminal_session.sh "$sim" "$elf"
check openocd openocd -- bash scripts/tests/board_tools_test.sh "$elf"
check arm-none-eabi-readelf binutils-arm-none-eabi -- bash firmware/tests/debug_info_check.sh firmware \
    cmake/arm-none-eabi.cmake "${elf%.elf}.bin"
check arm-none-eabi-as binutils-arm-none-eabi -- bash sim/cli/tests/command_line.sh bad_images "$sim" "$elf" README.md
check arm-none-eabi-readelf binutils-arm-none-eabi -- bash sim/cli/tests/command_line.sh report "$sim" "$elf" README.md
check sigrok-cli sigrok-cli -- bash sim/tests/vcd_session.sh "$sim" "$elf" README.md
check clang++ clang -- bash scripts/fuzz.sh 1
check openocd openocd -- bash scripts/flash.sh "$elf"
check picocom picocom -- bash scripts/term.sh /dev/null
check qemu-system-arm qemu-system-arm -- bash sim/tests/peer_test.sh qemu sim/tests/images/peer/expected.txt /nonexistent.elf
check qemu-system-arm qemu-system-arm -- bash tools/bench/bench_runs.sh
check qemu-system-arm qemu-system-arm -- bash scripts/bench.sh "$build"
# The web page's tests say it in words of their own.
check_says node "Debian's nodejs" -- bash web/tests/node.sh web/tests/mi_test.js
check_says chromium "the Debian package chromium" -- bash web/tests/node.sh web/tests/browser_test.js "$sim" "$elf"
check_says gdb-multiarch "gdb-multiarch not found on PATH" -- bash web/tests/node.sh web/tests/server_test.js "$sim" "$elf"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
