#!/usr/bin/env bash
# `make run` as root stops at once with one line that says what to do
# instead, and builds or prepares nothing (root is faked for the check).
# Usage: make_run_as_root_test.sh SOURCE_DIR
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/tree"
printf '#!/bin/sh\n[ "$1" = -u ] && echo 0 && exit 0\nexec /usr/bin/id "$@"\n' >"$work/bin/id"
chmod 755 "$work/bin/id"
cp "$1/Makefile" "$work/tree/"
err=$(cd "$work/tree" && PATH="$work/bin:$PATH" make --no-print-directory run 2>&1 >/dev/null)
status=$?
line="make run: refusing to build and run the hub as root; install its packages with 'sudo make deps-run', then run 'make run' as yourself"
failures=0
[ "$status" = 2 ] || { echo "FAIL exit status $status, want 2 (make's own for a failed recipe)"; failures=1; }
[ "$(printf '%s\n' "$err" | head -n 1)" = "$line" ] || { echo "FAIL stderr: $err"; failures=1; }
[ "$(ls -A "$work/tree")" = Makefile ] || { echo "FAIL made: $(ls -A "$work/tree")"; failures=1; }
[ "$failures" = 0 ] && echo "make run refuses root"
exit "$failures"
