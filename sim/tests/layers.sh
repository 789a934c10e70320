#!/usr/bin/env bash
# The simulator's folders include one way only: each from the folders below
# it.  From the top: cli, debug, replay, board (sim/ itself); below the board
# chip and cpu side by side, neither of which may include the other; below
# both mmio (the register-block framework), then wire (chip's only) and base.
# Everything may use elf/, which uses none of them.  A test lives at its
# folder's level.  Includes are written from the top of the repository
# ("sim/chip/usart.hpp"), so that this and a reader's grep can see them.
#   layers.sh [REPO]
set -uo pipefail
cd "${1:-$(dirname "$0")/../..}"

# What each folder may include besides itself.
declare -A below=(
    [base]=""
    [wire]="base"
    [mmio]="base"
    [chip]="base wire mmio"
    [cpu]="base mmio"
    [board]="base wire mmio chip cpu"
    [replay]="base wire mmio chip cpu board"
    [debug]="base wire mmio chip cpu board replay"
    [cli]="base wire mmio chip cpu board replay debug"
)
rank() {  # something for a folder name that is a layer, or nothing
    [ -n "${below[$1]+set}" ] && echo "$1"
}
may_include() {  # may folder $1 include from folder $2?
    [ "$1" = "$2" ] && return 0
    [[ " ${below[$1]} " == *" $2 "* ]]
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
                if ! may_include "$from" "$to"; then
                    if may_include "$to" "$from"; then
                        echo "$file:$line includes $inc: $from may not include from $to, which is above it"
                    else
                        echo "$file:$line includes $inc: $from and $to are side by side and may not include each other"
                    fi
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
