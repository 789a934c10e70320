#!/usr/bin/env bash
# The simulator's folders include one way only: each from the folders below
# it, in the order cli, debug, replay, board (sim/ itself), cpu, chip, wire,
# base, and everything may use elf/, which uses none of them.  A test lives at its
# folder's level.  Includes are written from the top of the repository
# ("sim/chip/usart.hpp"), so that this and a reader's grep can see them.
#   layers.sh [REPO]
set -uo pipefail
cd "${1:-$(dirname "$0")/../..}"

order=(base wire chip cpu board replay debug cli)
rank() {  # the rank of a folder name, or nothing
    local i
    for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && echo "$i" && return; done
}
# sim/chip/usart.cpp -> chip; sim/board.hpp, sim/tests/x.cpp -> board
layer_of() {
    local rest=${1#sim/}
    case $rest in
        */*) local top=${rest%%/*}; [ -n "$(rank "$top")" ] && echo "$top" || echo board ;;
        *) echo board ;;
    esac
}

status=0
headers=$(cd sim && find . -name '*.hpp' -printf '%f\n' | sort -u)
while IFS= read -r file; do
    from=$(layer_of "$file")
    while IFS=: read -r line inc; do
        inc=${inc#*\"}; inc=${inc%%\"*}
        case $inc in
            sim/*)
                to=$(layer_of "$inc")
                if [ "$(rank "$to")" -gt "$(rank "$from")" ]; then
                    echo "$file:$line includes $inc: $from may not include from $to, which is above it"
                    status=1
                fi ;;
            tools/*)
                echo "$file:$line includes $inc: the simulator does not use the tools"; status=1 ;;
            */*) ;;
            *)
                if grep -qx "$inc" <<<"$headers" && [ ! -f "$(dirname "$file")/$inc" ] ||
                   { [ -f "$(dirname "$file")/$inc" ] && [[ $inc == *.hpp ]]; }; then
                    echo "$file:$line includes \"$inc\": write it from the top (\"sim/.../$inc\")"; status=1
                fi ;;
        esac
    done < <(grep -n '^#include "' "$file" | sed 's/^\([0-9]*\):/\1:/')
done < <(find sim -path sim/tests/images -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)

while IFS= read -r hit; do
    echo "$hit: elf/ is below the simulator and may not include it"; status=1
done < <(grep -n '^#include "sim/' elf/*.cpp elf/*.hpp)

[ "$status" -eq 0 ] && echo "layers: every include runs downwards"
exit "$status"
