#!/usr/bin/env bash
# Installs what building, running and testing the project needs, from
# Debian's packages and, for the web page, npm's (web/package-lock.json).
# Idempotent, and silent when everything is already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
    cmake make g++ binutils libgtest-dev           # host build and tests
    gcc-arm-none-eabi binutils-arm-none-eabi       # the firmware
    libnewlib-arm-none-eabi libstdc++-arm-none-eabi-dev   # <cstdint> and friends, headers only
    libunicorn-dev libcapstone-dev                 # the board simulator's CPU, and its decoder for the cycle model
    clang libclang-rt-14-dev                       # libFuzzer
    clang-tidy cppcheck                            # static analysis (a test)
    gdb-multiarch openocd picocom tmux             # debugger, flasher, terminal, and the tests that drive them
    chromium fonts-dejavu-core                     # the web page's tests: a real browser, and the page's fonts
    qemu-system-arm                                # the peer the exception checks are compared with
    sigrok-cli                                     # decodes the simulator's waveform files in a test
    procps                                         # pgrep, for the gdb interrupt test
    valgrind                                       # counts host instructions: the input's cost per byte
)
# Node.js 18 or newer runs the web page's server; Debian's will do where
# there is none.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]} from Debian (a few minutes the first time)"
    if [ "$(id -u)" -ne 0 ]; then
        sudo=sudo
    else
        sudo=
    fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The web page's packages, exactly as locked.  No package's install script
# runs, and nothing is fetched later: puppeteer-core brings no browser (the
# tests use Debian's Chromium).  The copy of the lock file in node_modules says
# that this lock is the one installed.
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 18 ]; then
    echo "setup: the web page needs Node.js 18 or newer; this is $(node --version)" >&2
    exit 1
fi
if ! cmp -s "$root/web/package-lock.json" "$root/web/node_modules/.setup-lock.json" 2>/dev/null; then
    echo "setup: installing the web page's npm packages (npm ci in web/)"
    (cd "$root/web" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$root/web/package-lock.json" "$root/web/node_modules/.setup-lock.json"
fi
