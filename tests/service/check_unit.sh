#!/bin/sh
# systemd's own judgement of the installed unit: `systemd-analyze verify`
# accepts it without a single complaint, and its offline security review
# scores it 1.5 or lower. Both checks are first shown to bite on a broken
# copy, so a quiet systemd-analyze cannot pass them by saying nothing.
# Usage: check_unit.sh CMAKE BUILD_DIR BINDIR UNIT_DIR [NAME]
# NAME is the unit and its program, solvantrix-hub unless given; a template
# unit (NAME ending in @) runs the program named without the @.
set -u
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed (Debian package systemd); skipped"
  exit 77
fi
cmake=$1 build=$2 bindir=$3 unitdir=$4 name=${5:-solvantrix-hub}
program=${name%@}
dest=$(mktemp -d /tmp/solvantrix-svc-unit-XXXXXX) || exit 1
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$dest "$cmake" --install "$build" >/dev/null || fail "cmake --install"
unit=$dest$unitdir/$name.service
[ -f "$unit" ] || fail "no unit at $unit"

# verify insists that the programs exist; let it find them below DESTDIR.
mkdir "$dest/verify" "$dest/broken"
checked=$dest/verify/$name.service
# The units it names (an exporter's hub, a hub's control socket) are looked
# up beside it.
for other in "$dest$unitdir"/*.service "$dest$unitdir"/*.socket; do
  sed "s#^\(ExecStart[A-Za-z]*=\)$bindir/#\1$dest$bindir/#" "$other" >"$dest/verify/${other##*/}"
done
if [ "$program" = solvantrix-hub ]; then
  grep -qx "ExecStartPre=$dest$bindir/solvantrix-hub-prepare" "$checked" || fail "no ExecStartPre= for $bindir"
fi
grep -qE "^ExecStart=$dest$bindir/$program( |\$)" "$checked" || fail "no ExecStart= for $bindir"
# A template is verified as an instance named as the guides name them:
# under systemd's own stand-in name, test_instance, the exporter's user
# (solvantrix-hub-exporter-test_instance) is longer than newer systemd
# accepts without a warning.
case $name in
  *@) cp "$checked" "$dest/verify/${name}hub1.service"; checked=$dest/verify/${name}hub1.service ;;
esac

sed 's/^ProtectSystem=/ProtectSytem=/' "$checked" >"$dest/broken/$name.service"
out=$(systemd-analyze verify "$dest/broken/$name.service" 2>&1)
case "$out" in
  *ProtectSytem*) ;;
  *) fail "systemd-analyze verify did not notice a misspelt key: $out" ;;
esac
if ! out=$(systemd-analyze verify "$checked" 2>&1) || [ -n "$out" ]; then
  fail "systemd-analyze verify: $out"
fi
echo "systemd-analyze verify: no complaints"

# The review of a copy with the hardening removed must exceed the limit.
grep -v -e '^Protect' -e '^Private' -e '^Restrict' -e '^SystemCall' -e '^CapabilityBoundingSet' \
  -e '^NoNewPrivileges' -e '^DynamicUser' "$unit" >"$dest/broken/$name.service"
if systemd-analyze security --offline=yes --threshold=15 "$dest/broken/$name.service" >/dev/null 2>&1; then
  fail "systemd-analyze security --threshold=15 passed an unhardened unit"
fi
review=$(systemd-analyze security --offline=yes --threshold=15 "$unit" 2>&1)
status=$?
overall=$(printf '%s\n' "$review" | grep 'Overall exposure level')
echo "systemd-analyze security --offline=yes: $overall"
[ "$status" -eq 0 ] || fail "exposure above 1.5:
$review"
score=$(printf '%s\n' "$overall" | sed -n 's/.*: \([0-9][0-9.]*\) .*/\1/p')
[ -n "$score" ] || fail "no score in: $overall"
awk -v s="$score" 'BEGIN { exit !(s <= 1.5) }' || fail "score $score is above 1.5"
