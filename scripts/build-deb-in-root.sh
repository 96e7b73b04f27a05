#!/usr/bin/env bash
# Builds the Debian packages for another Debian release in a root of that
# release (scripts/debian-root.sh, cached in CACHEDIR), with that release's
# compiler, debhelper and systemd, and checks them with that release's
# lintian: any error or warning fails. The root is used through a throwaway
# copy, so a build leaves the cached root as it was. The .deb, .buildinfo,
# .changes files, lintian's report (lintian.txt) and the logs (chroot.log,
# build.log) end up in OUTDIR.
# Usage: build-deb-in-root.sh RELEASE CACHEDIR OUTDIR [VERSION]
# VERSION is as for build-deb.sh: the packages rebuilt at that version.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tree="$(cd "$here/.." && pwd)"
usage="usage: build-deb-in-root.sh RELEASE CACHEDIR OUTDIR [VERSION]"
release=${1:?$usage}
cache=${2:?$usage}
out=${3:?$usage}
bump=${4:-}
jobs=${JOBS:-$(nproc)}
die() { printf 'build-deb-in-root: FAILED: %s\n' "$*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (the root build and the chroot need it)"

# The first alternative of every Build-Depends of debian/control, without
# versions, and the tools of a package build.
build_depends() {
  sed -n '/^Build-Depends:/,/^[^ ]/p' "$tree/debian/control" | sed '$!b; /^[^ ]/d' |
    sed 's/^Build-Depends://' | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^$'
  printf '%s\n' build-essential debhelper dpkg-dev fakeroot lintian
}
mapfile -t packages < <(build_depends)
root=$("$here/debian-root.sh" "$release" "$cache" build "${packages[@]}")

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work="$out/chroot"
cp -a "$root" "$work"
mkdir -p "$work/build/src"
tar -C "$tree" --exclude=./build --exclude=./run --exclude=./.git -cf - . | tar -C "$work/build/src" -xf -

# In a mount namespace of its own, so that /proc and /dev go with it.
status=0
unshare --mount --propagation private /bin/sh -c '
  set -e
  mount -t proc proc "$1/proc"
  mount --rbind /dev "$1/dev"
  exec chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    JOBS="$2" /bin/bash -c "
      set -e
      cd /build/src
      scripts/build-deb.sh /build/out $3
      lintian --fail-on error,warning --display-info /build/out/*.changes >/build/out/lintian.txt 2>&1 || {
        cat /build/out/lintian.txt; exit 1; }"
' sh "$work" "$jobs" "$bump" >"$out/chroot.log" 2>&1 || status=$?
cp -a "$work"/build/out/. "$out/" 2>/dev/null || true
rm -rf "$work"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$out/chroot.log" >&2
  die "the $release build or its lintian check failed; the whole log is $out/chroot.log"
fi
echo "build-deb-in-root: built in a $release root; lintian found no error and no warning:"
cat "$out/lintian.txt"
ls "$out"
