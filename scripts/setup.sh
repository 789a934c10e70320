#!/usr/bin/env bash
# Installs what building, running and testing the project needs, from
# Debian's packages.  Idempotent, and silent when everything is already there.
set -euo pipefail

packages=(
    cmake make g++ libgtest-dev                    # host build and tests
    gcc-arm-none-eabi binutils-arm-none-eabi       # the firmware
    libnewlib-arm-none-eabi libstdc++-arm-none-eabi-dev   # <cstdint> and friends, headers only
    libunicorn-dev                                 # the board simulator's CPU
    clang libclang-rt-14-dev                       # libFuzzer
    gdb-multiarch openocd picocom tmux             # debugger, flasher, terminal, and the tests that drive them
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
else
    sudo=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
