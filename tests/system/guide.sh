#!/bin/bash
# Runs a guide's shell blocks in the order written, as an operator would
# copy them, and then what the guide says about each: the fenced blocks
# marked "sh" run, each in one bash (-e, -o pipefail) in WORKDIR, and must
# exit with status 0; a line "<!-- guide: check: COMMAND -->" after a block
# is a command that must succeed within 30 s of it (GUIDE_CHECK_SECONDS) (the log line, the page,
# the scrape). The block that follows a line "<!-- guide: not run: REASON -->"
# is not run, and is listed with its reason. SUBSTITUTIONS, if given, is the one
# declared table of what differs on the test's machine (its lines:
# FROM<TAB>TO, replaced literally in blocks and checks); everything else
# runs as written. A line "<!-- guide: machines: NAME -->" below a "## "
# heading says that the blocks of that section are written for other
# machines: a run with GUIDE_MACHINES=NAME runs those blocks and no others,
# and any other run lists them as not run.
# Appends "ok NAME", "not ok NAME: WHY" and "# ..." lines to RESULTS, and
# ends with "# GUIDE: ran N of M shell blocks".
# Usage: guide.sh GUIDE NAME WORKDIR RESULTS LOG [SUBSTITUTIONS]
set -u
guide=$1 name=$2 workdir=$3 results=$4 log=$5 substitutions=${6:-}
blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT

record() { echo "$1" >>"$results"; sync "$results" 2>/dev/null || true; }

# Each block into NNN.sh, with NNN.line (where its fence opens), NNN.skip
# (why it is not run), NNN.machines (what its section is written for) and
# NNN.checks (one command a line).
awk -v dir="$blocks" '
  function file(ext) { return sprintf("%s/%03d.%s", dir, n, ext) }
  /^```sh[[:space:]]*$/ && !inside {
    inside = 1; n++
    print NR > file("line"); close(file("line"))
    printf "" > file("sh")
    if (skip != "") { print skip > file("skip"); close(file("skip")) }
    if (machines != "") { print machines > file("machines"); close(file("machines")) }
    skip = ""; next
  }
  inside && /^```[[:space:]]*$/ { inside = 0; close(file("sh")); after = 1; next }
  inside { print > file("sh"); next }
  /^## / { machines = "" }
  /^<!-- guide: machines: [^ ]+ -->$/ { machines = $4; next }
  /^<!-- guide: not run: .* -->$/ { s = $0; sub(/^<!-- guide: not run: /, "", s); sub(/ -->$/, "", s); skip = s; next }
  /^<!-- guide: check: .* -->$/ && n > 0 && after {
    c = $0; sub(/^<!-- guide: check: /, "", c); sub(/ -->$/, "", c)
    print c >> file("checks"); close(file("checks")); next
  }
  /^[[:space:]]*$/ { next }
  { after = 0 }
' "$guide"

# The declared substitutions, applied to a file in place.
substitute() {
  [ -n "$substitutions" ] && [ -s "$substitutions" ] || return 0
  local from to
  while IFS=$'\t' read -r from to; do
    [ -n "$from" ] || continue
    FROM=$from TO=$to perl -pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/g' "$1"
  done <"$substitutions"
}
within() {
  local end=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.5
  done
}

total=0 ran=0 failed=0
for block in "$blocks"/*.sh; do
  [ -e "$block" ] || break
  base=${block%.sh}
  line=$(cat "$base.line")
  where="$name:$line"
  machines=$(cat "$base.machines" 2>/dev/null)
  if [ "$machines" != "${GUIDE_MACHINES:-}" ]; then
    [ -n "${GUIDE_MACHINES:-}" ] && continue
    total=$((total + 1))
    record "# $where not run: written for the $machines machines, which another run has"
    continue
  fi
  total=$((total + 1))
  if [ -f "$base.skip" ]; then
    record "# $where not run: $(cat "$base.skip")"
    continue
  fi
  substitute "$block"
  ran=$((ran + 1))
  {
    echo "=== $where"
    cat "$block"
    echo "---"
  } >>"$log"
  if (cd "$workdir" && bash -e -o pipefail "$block" </dev/null >>"$log" 2>&1); then
    record "ok guide $where"
  else
    record "not ok guide $where: the block exited with status $? (log: $log)"
    failed=$((failed + 1))
  fi
  [ -f "$base.checks" ] || continue
  substitute "$base.checks"
  while IFS= read -r check; do
    if (cd "$workdir" && within "${GUIDE_CHECK_SECONDS:-30}" bash -o pipefail -c "$check" </dev/null >>"$log" 2>&1); then
      record "ok guide $where then: $check"
    else
      record "not ok guide $where then: $check"
      failed=$((failed + 1))
    fi
  done <"$base.checks"
done
record "# $name: ran $ran of $total shell blocks"
[ "$failed" = 0 ]
