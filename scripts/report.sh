# Sourced by the test scripts: one line for each check, and their sum.
#   ok WHAT             "ok   WHAT"
#   fail WHAT [TEXT]    "FAIL WHAT", then TEXT (what was seen) indented; a
#                       script may put its own in front of report_fail
#   summary             "N passed, M failed"; its status: whether none failed
# A script ends with summary, so that its status is the verdict.
passes=0 failures=0
ok() { echo "ok   $1"; passes=$((passes+1)); }
report_fail() { echo "FAIL $1"; [ -n "${2:-}" ] && sed 's/^/    | /' <<<"$2"; failures=$((failures+1)); }
fail() { report_fail "$@"; }
summary() {
    echo "$passes passed, $failures failed"
    [ "$failures" -eq 0 ]
}
