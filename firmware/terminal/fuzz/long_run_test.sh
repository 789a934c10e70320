#!/usr/bin/env bash
# The longer fuzz run (make fuzz) on a copy of one target's kept corpus: it
# shows progress while it runs, and it only adds to the kept corpus; with
# FUZZ_MINIMISE=1 the seeds stay.
#   long_run_test.sh BINARY_DIR KEPT_CORPUS_ROOT TARGET
set -u
bin=$1 kept=$2 target=$3
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; [ -n "${2:-}" ] && sed 's/^/    | /' <<<"$2"; failures=$((failures+1)); }

mkdir "$work/corpus" "$work/before"
cp -r "$kept/$target" "$work/corpus/"
cp -r "$kept/$target" "$work/before/"

out=$(bash "$here/long_run.sh" "$bin" "$work/corpus" 4 "$target" 2>&1); status=$?
if [ "$status" -eq 0 ]; then ok "the run ends well"; else fail "the run ends well (status $status)" "$out"; fi
# Progress while it ran: lines with a count of runs, before the final table.
if sed '/^target /,$d' <<<"$out" | grep -qE "^fuzz: [0-9]+ of 4 s, runs \(edges covered\): $target [0-9]+k? \([0-9]+\)$"; then
    ok "progress shown while it runs"
else
    fail "progress shown while it runs" "$out"
fi
missing=0 changed=0
for f in "$work/before/$target"/*; do
    name=$(basename "$f")
    if [ ! -f "$work/corpus/$target/$name" ]; then missing=$((missing+1))
    elif ! cmp -s "$f" "$work/corpus/$target/$name"; then changed=$((changed+1)); fi
done
if [ "$missing" -eq 0 ] && [ "$changed" -eq 0 ]; then
    ok "every kept file is still there, unchanged ($(ls "$work/corpus/$target" | wc -l) files now)"
else
    fail "every kept file is still there, unchanged: $missing deleted, $changed changed" "$out"
fi

out=$(FUZZ_MINIMISE=1 bash "$here/long_run.sh" "$bin" "$work/corpus" 1 "$target" 2>&1); status=$?
seeds_before=$(find "$work/before/$target" -name 'seed-*' | wc -l)
seeds_after=$(find "$work/corpus/$target" -name 'seed-*' | wc -l)
if [ "$status" -eq 0 ] && [ "$seeds_after" -eq "$seeds_before" ] && [ "$seeds_before" -gt 0 ]; then
    ok "minimising keeps the $seeds_before seeds"
else
    fail "minimising keeps the seeds ($seeds_after of $seeds_before, status $status)" "$out"
fi
[ "$failures" -eq 0 ]
