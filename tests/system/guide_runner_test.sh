#!/usr/bin/env bash
# The guides' runner on a small guide of its own: blocks run in order in one
# working directory, a failing block and a failing check are reported by
# the line of their block, a block marked "not run" is listed with its
# reason, the declared substitution applies, and the count is printed.
# Usage: guide_runner_test.sh SOURCE_DIR
set -u
here=$1/tests/system
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/w"
printf '192.0.2.1\t127.0.0.5\n' >"$work/substitutions"
GUIDE_CHECK_SECONDS=1 bash "$here/guide.sh" "$here/fixture/guide.md" guide.md "$work/w" "$work/results" "$work/log" \
  "$work/substitutions"
status=$?
expected="ok guide guide.md:5
ok guide guide.md:5 then: grep -qx one made.txt
not ok guide guide.md:5 then: test -e missing.txt
# guide.md:13 not run: needs a window
not ok guide guide.md:19: the block exited with status 1 (log: $work/log)
ok guide guide.md:24
ok guide guide.md:24 then: grep -qx http://127.0.0.5/ addr.txt
# guide.md: ran 3 of 4 shell blocks"
failures=0
[ "$status" = 1 ] || { echo "FAIL exit status $status, want 1"; failures=1; }
[ "$(cat "$work/results")" = "$expected" ] || { echo "FAIL results:"; cat "$work/results"; failures=1; }
# The block that is not run leaves no trace in the log.
! grep -q 'exit 7' "$work/log" || { echo "FAIL the block marked not run ran"; failures=1; }
[ "$failures" = 0 ] && echo "the guides' runner: all checks passed"
exit "$failures"
