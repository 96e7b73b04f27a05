#!/usr/bin/env bash
# The guides' runner on a small guide of its own: blocks run in order in one
# working directory, a failing block and a failing check are reported by
# the line of their block, a block marked "not run" is listed with its
# reason, the declared substitution applies, and the count is printed; a
# section written for other machines runs only in a run for those machines.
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
# guide.md:32 not run: written for the far machines, which another run has
ok guide guide.md:39
# guide.md: ran 4 of 6 shell blocks"
failures=0
[ "$status" = 1 ] || { echo "FAIL exit status $status, want 1"; failures=1; }
[ "$(cat "$work/results")" = "$expected" ] || { echo "FAIL results:"; cat "$work/results"; failures=1; }
# The block that is not run leaves no trace in the log.
! grep -q 'exit 7' "$work/log" || { echo "FAIL the block marked not run ran"; failures=1; }
! [ -e "$work/w/far.txt" ] || { echo "FAIL the block for other machines ran"; failures=1; }

# The run for those machines: their section's block and check, nothing else.
mkdir "$work/far"
GUIDE_MACHINES=far GUIDE_CHECK_SECONDS=1 bash "$here/guide.sh" "$here/fixture/guide.md" guide.md "$work/far" \
  "$work/far-results" "$work/far-log"
status=$?
expected="ok guide guide.md:32
ok guide guide.md:32 then: grep -qx far far.txt
# guide.md: ran 1 of 1 shell blocks"
[ "$status" = 0 ] || { echo "FAIL the far run's exit status $status, want 0"; failures=1; }
[ "$(cat "$work/far-results")" = "$expected" ] || { echo "FAIL the far run's results:"; cat "$work/far-results"; failures=1; }
[ "$(ls "$work/far")" = far.txt ] || { echo "FAIL the far run made: $(ls "$work/far")"; failures=1; }
[ "$failures" = 0 ] && echo "the guides' runner: all checks passed"
exit "$failures"
