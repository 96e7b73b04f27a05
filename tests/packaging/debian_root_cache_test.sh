#!/usr/bin/env bash
# scripts/debian-root.sh refuses a cache, or a cached root, that is not
# root's alone, before it builds or uses anything (root is faked for the
# check where the test does not run as root; mmdebstrap is a stand-in that
# fails if called); as root, also that a shared cache keeps the roots in use.
# Usage: debian_root_cache_test.sh SOURCE_DIR
set -u
script="$1/scripts/debian-root.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
mkdir -p "$work/bin"
printf '#!/bin/sh\n[ "$1" = -u ] && echo 0 && exit 0\nexec /usr/bin/id "$@"\n' >"$work/bin/id"
# The stand-in records the root it was asked to make, and fails.
cat >"$work/bin/mmdebstrap" <<'FAKE'
#!/bin/bash
for a in "$@"; do case "$a" in *.tmp) echo "${a%.tmp}" >"$WORK/asked" ;; esac; done
exit 9
FAKE
chmod 755 "$work/bin/"*
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
# run CACHE: the script's exit status in $status, its standard error in $err.
run() {
  err=$(WORK=$work PATH="$work/bin:$PATH" bash "$script" "$release" "$1" probe make 2>&1 >/dev/null)
  status=$?
}
mkdir -m 1777 "$work/open"
run "$work/open"
[ "$status" = 1 ] || fail "cache writable by others: exit status $status"
[ "$err" = "debian-root: FAILED: $work/open must be a directory of root's that no one else can write; refusing to use it" ] ||
  fail "cache writable by others: said $err"
if [ "$(/usr/bin/id -u)" = 0 ]; then
  mkdir -m 755 "$work/theirs"
  chown nobody "$work/theirs"
  run "$work/theirs"
  [ "$status" = 1 ] && [ "$err" = "debian-root: FAILED: $work/theirs must be a directory of root's that no one else can write; refusing to use it" ] ||
    fail "cache of another user: status $status, said $err"
  # A cached root that another user may write is not used either.
  mkdir -m 755 "$work/cache"
  run "$work/cache"
  root=$(cat "$work/asked" 2>/dev/null)
  [ -n "$root" ] && mkdir -m 777 "$root" || fail "could not name the cached root: $err"
  run "$work/cache"
  [ "$status" = 1 ] && [ "$err" = "debian-root: FAILED: the cached root $root must be root's and writable by no one else; remove it to build it anew" ] ||
    fail "cached root writable by others: status $status, said $err"
  # A cache that runs share: a root in use is marked as used when reused;
  # building another of its kind removes those unused for two days, and
  # keeps the rest.
  chmod 755 "$root"
  touch -d '3 days ago' "$root"
  run "$work/cache"
  [ "$status" = 0 ] && [ "$err" = "debian-root: reusing the cached $release root $root" ] ||
    fail "reuse: status $status, said $err"
  [ -n "$(find "$root" -maxdepth 0 -mmin -5)" ] || fail "reuse did not mark $root as used"
  mkdir -m 755 "$work/cache/$release-probe-unused" "$work/cache/$release-probe-recent" "$work/cache/$release-other-unused"
  touch -d '3 days ago' "$work/cache/$release-probe-unused" "$work/cache/$release-other-unused"
  rm -rf "$root"
  run "$work/cache"
  [ "$status" = 1 ] || fail "mmdebstrap's stand-in failed, but the script did not: status $status"
  kept=$(cd "$work/cache" && find . -mindepth 1 -maxdepth 1 -type d | sort | tr '\n' ' ')
  [ "$kept" = "./$release-other-unused ./$release-probe-recent " ] || fail "after a build the cache held: $kept"
fi
[ "$failures" = 0 ] && echo "debian-root.sh refuses caches that are not root's alone"
exit $((failures > 0))
