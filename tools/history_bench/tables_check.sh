#!/usr/bin/env bash
# Runs a command that prints Markdown tables (history_bench.sh) and checks
# that it succeeds and that each table it prints reads as one: a header row,
# the |---| row under it, and rows with as many cells as the header.
#   tables_check.sh COMMAND [ARGS...]
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Shown as it comes, so a run cut short still shows how far it got.
"$@" | tee "$work/out"
status=${PIPESTATUS[0]}
out=$(cat "$work/out")
[ "$status" -eq 0 ] || { echo "FAIL: $1 exited $status"; exit 1; }
awk '
    function cells(line) { return gsub(/\|/, "|", line) - 1 }
    /^\|/ {
        n++
        if (n == 1) { header = $0; width = cells($0); tables++; next }
        if (n == 2) {
            if ($0 !~ /^\|(-+\|)+$/ || cells($0) != width) { print "FAIL: no |---| row under the header: " header; bad = 1 }
            else if (header ~ /[0-9]+ ms/) { print "FAIL: a row of figures where the header should be: " header; bad = 1 }
            next
        }
        if (cells($0) != width) { print "FAIL: " cells($0) " cells under a header of " width ": " $0; bad = 1 }
        next
    }
    function table_end() { if (n == 1) { print "FAIL: a row with no header above it: " header; bad = 1 } n = 0 }
    { table_end() }
    END {
        table_end()
        if (tables == 0) { print "FAIL: no table"; bad = 1 }
        if (!bad) print "ok: " tables " tables, each with its header"
        exit bad
    }' <<<"$out"
