#!/usr/bin/env bash
# A Debian root of one release with the given packages, built with mmdebstrap
# from Debian's packages once and then kept in CACHEDIR under a name made from
# the release and the package list, so that a changed list builds a new one.
# Prints the root's path on standard output (progress goes to stderr).
# Usage: debian-root.sh RELEASE CACHEDIR NAME PACKAGE...
# NAME tells roots of one release apart (e.g. build, boot); roots of the
# same release and NAME that no run has used for two days are removed. The
# cache may be shared by runs at once (CI's is the host's): each use of a
# root marks it as used, so that a root another run is copying stays.
set -euo pipefail
release=${1:?usage: debian-root.sh RELEASE CACHEDIR NAME PACKAGE...}
cache=${2:?usage: debian-root.sh RELEASE CACHEDIR NAME PACKAGE...}
name=${3:?usage: debian-root.sh RELEASE CACHEDIR NAME PACKAGE...}
shift 3
say() { printf 'debian-root: %s\n' "$*" >&2; }
die() { printf 'debian-root: FAILED: %s\n' "$*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (mmdebstrap's root mode keeps the owners of the files)"

# The host's enabled Debian apt sources are the only mirrors this machine
# reaches. For the host's own release they are given to mmdebstrap as they
# are; for another release, the same archive's URI with that release's suite.
host_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -q 'debian' "$f" && printf '%s\n' "$f"
  done
}
archive_uri() {
  host_sources | xargs -r cat | sed -n \
    -e 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' \
    -e 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' |
    grep '/debian/\?$' | head -n 1
}
host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mirrors=()
if [ "$release" = "$host_release" ]; then
  mapfile -t mirrors < <(host_sources)
else
  uri=$(archive_uri)
  [ -n "$uri" ] && mirrors=("deb $uri $release main")
fi
[ "${#mirrors[@]}" -gt 0 ] || die "no Debian apt source configured on this machine"

packages=$(printf '%s\n' "$@" | sort -u | paste -sd, -)
key=$( { echo "$release $packages"; printf '%s\n' "${mirrors[@]}"; } | sha256sum | cut -c1-16)
root="$cache/$release-$name-$key"
mkdir -p "$cache"
# Root runs programs inside a cached root (chroot, the packages' builds), so
# the cache and the root must be root's alone: a directory that another
# user owns or may write could hold a root of that user's making.
root_only() {
  [ ! -L "$1" ] && [ "$(stat -c %u "$1")" = 0 ] && [ -z "$(find "$1" -maxdepth 0 -perm /022)" ]
}
root_only "$cache" || die "$cache must be a directory of root's that no one else can write; refusing to use it"
# One build of a root at a time: a second run waits, then reuses it.
exec 9>"$cache/.lock-$release-$name"
flock 9
if [ -d "$root" ] && ! root_only "$root"; then
  die "the cached root $root must be root's and writable by no one else; remove it to build it anew"
fi
if [ -d "$root" ]; then
  say "reusing the cached $release root $root"
  touch "$root"
else
  find "$cache" -maxdepth 1 -name "$release-$name-*" -mtime +1 -exec rm -rf {} +
  say "building the $release $name root (once): $packages"
  log="$cache/$release-$name.log"
  mmdebstrap --variant=minbase --include="$packages" \
    --customize-hook='echo solvantrix-test >"$1/etc/hostname"' \
    "$release" "$root.tmp" "${mirrors[@]}" >"$log" 2>&1 \
    || { tail -n 40 "$log" >&2; rm -rf "$root.tmp"; die "mmdebstrap failed (log: $log)"; }
  mv "$root.tmp" "$root"
fi
printf '%s\n' "$root"
