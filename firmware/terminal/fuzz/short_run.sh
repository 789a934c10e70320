#!/usr/bin/env bash
# One fuzz target as a CTest test: every file of the kept corpus is replayed,
# then the target fuzzes for a few seconds from a throw-away copy of that
# corpus, so that running the tests never changes the repository.  What it
# finds is left in the artifact directory; scripts/fuzz.sh is the longer run
# that grows the kept corpus.
#   short_run.sh TARGET CORPUS_DIR ARTIFACT_DIR SECONDS
set -euo pipefail
target=$1 corpus=$2 artifacts=$3 seconds=$4

shopt -s nullglob
kept=("$corpus"/*)
if [ ${#kept[@]} -eq 0 ]; then
    echo "no kept corpus in $corpus" >&2
    exit 1
fi

mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Replayed one by one: a failure names the kept file that shows it.
"$target" -artifact_prefix="$artifacts/" "${kept[@]}" >"$work/replay.log" 2>&1 || {
    cat "$work/replay.log" >&2
    exit 1
}
echo "replayed ${#kept[@]} kept inputs"

# No fixed seed: each run explores differently, and a failure is reproduced
# from the input it leaves in the artifact directory, not from the seed.
mkdir "$work/corpus"
cp "${kept[@]}" "$work/corpus/"
"$target" -max_total_time="$seconds" -timeout=5 -max_len=256 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work/corpus"
