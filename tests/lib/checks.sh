# The checks that the test runners share (bash; source it): each check says
# "ok NAME" or "not ok NAME: WHY" and the run goes on to the next one; waits
# have a limit; cleanups run on every way out; the last line is
# "RUNNER: N passed, N failed".
#   check NAME COMMAND...         ok if the command succeeds
#   same_text NAME EXPECTED ACTUAL  exact text, both shown when they differ
#   ok NAME / not_ok NAME WHY     a result of the runner's own making
#   within SECONDS COMMAND...     retries the command until it succeeds or the time is up
#   on_exit COMMAND               run at exit, the last registered first
#   finish RUNNER                 prints the summary; status 1 if a check failed
# A runner whose remaining checks cannot run without a step (a build, a
# server that must start) lets that step fail the run: set -e, or exit.
checks_passed=0
checks_failed=0
# Where a result line goes; a runner may redefine it (e.g. to a file synced
# at once).
checks_say() { echo "$1"; }

ok() {
  checks_passed=$((checks_passed + 1))
  checks_say "ok $1"
}
not_ok() {
  checks_failed=$((checks_failed + 1))
  checks_say "not ok $1: $2"
}
check() {
  local name=$1
  shift
  if "$@"; then ok "$name"; else not_ok "$name" "$*"; fi
}
same_text() {
  if [ "$2" = "$3" ]; then
    ok "$1"
  else
    not_ok "$1" "text differs"
    printf -- '--- expected\n%s\n--- actual\n%s\n---\n' "$2" "$3"
  fi
}
within() {
  local end=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep "${CHECKS_RETRY_SECONDS:-0.25}"
  done
}
not() { ! "$@"; }
same() { [ "$1" = "$2" ]; }

checks_cleanups=()
on_exit() { checks_cleanups+=("$*"); }
checks_run_cleanups() {
  local status=$? i
  set +e
  # Each cleanup sees the run's exit status as $?.
  for ((i = ${#checks_cleanups[@]} - 1; i >= 0; i--)); do
    (exit "$status")
    eval "${checks_cleanups[i]}"
  done
  exit "$status"
}
trap checks_run_cleanups EXIT
# A signal ends the run through the cleanups.
trap 'exit 130' INT TERM HUP

finish() {
  echo "$1: $checks_passed passed, $checks_failed failed"
  [ "$checks_failed" = 0 ]
}
