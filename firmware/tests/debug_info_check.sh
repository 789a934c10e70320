#!/usr/bin/env bash
# Builds the image without debug information and compares what is loaded into
# flash with the normal (-g) build: the two .bin files must be identical.
set -euo pipefail
source_dir=$1 toolchain=$2 with_g_bin=$3
source "$(dirname "$0")/../../scripts/need.sh"
need arm-none-eabi-readelf binutils-arm-none-eabi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$source_dir" -B "$work" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE= -DFW_DEBUG_INFO=OFF >/dev/null
cmake --build "$work" >/dev/null
if arm-none-eabi-readelf -S "$work/demo.elf" | grep -q debug_info; then
    echo "FAIL: the build without debug information still has .debug_info"; exit 1
fi
if ! arm-none-eabi-readelf -S "${with_g_bin%.bin}.elf" | grep -q debug_info; then
    echo "FAIL: the normal build has no .debug_info"; exit 1
fi
if cmp "$with_g_bin" "$work/demo.bin"; then
    echo "ok: demo.bin is identical with and without -g ($(stat -c %s "$with_g_bin") bytes)"
else
    echo "FAIL: -g changed the flash image"; exit 1
fi
