#!/usr/bin/env bash
# Builds the Debian packages from a copy of this tree, so nothing is built in
# the tree itself, and leaves the .deb, .buildinfo and .changes files in
# OUTDIR. With VERSION, the copy is first given that version (CMakeLists.txt
# and a new debian/changelog entry): the system test's upgrade package.
# The packages' version carries the release they are built on and for
# (1.0+deb12 on Debian 12, 1.0+deb13 on Debian 13), so that the two builds
# never give files of one name with different contents, and an upgrade of
# the system upgrades them too.
# Usage: build-deb.sh OUTDIR [VERSION]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out=${1:?usage: build-deb.sh OUTDIR [VERSION]}
bump=${2:-}
jobs=${JOBS:-$(nproc)}

"$root/scripts/check-deb-version.sh"
rm -rf "$out"
mkdir -p "$out/source/solvantrix-hub"
out="$(cd "$out" && pwd)"
copy="$out/source/solvantrix-hub"
tar -C "$root" --exclude=./build --exclude=./run --exclude=./.git -cf - . | tar -C "$copy" -xf -

if [ -n "$bump" ]; then
  sed -i "s/^\(project([A-Za-z_]* VERSION \)[0-9.]*/\1$bump/" "$copy/CMakeLists.txt"
  {
    printf 'solvantrix-hub (%s) unstable; urgency=medium\n\n' "$bump"
    printf '  * Rebuilt at a higher version for the upgrade test.\n\n'
    printf ' -- %s  %s\n\n' "$(sed -n 's/^Maintainer: //p' "$copy/debian/control")" "$(date -R)"
    cat "$copy/debian/changelog"
  } >"$copy/debian/changelog.new"
  mv "$copy/debian/changelog.new" "$copy/debian/changelog"
  "$root/scripts/check-deb-version.sh" "$bump" "$copy/debian/changelog"
fi

release_suffix() {
  local id version_id
  id=$(. /etc/os-release && echo "${ID:-}")
  version_id=$(. /etc/os-release && echo "${VERSION_ID:-}")
  [ -n "$id" ] && [ -n "$version_id" ] || { echo "build-deb: /etc/os-release names no release to build for" >&2; exit 1; }
  case "$id" in debian) echo "+deb${version_id%%.*}" ;; *) echo "+$id$version_id" ;; esac
}
suffix=$(release_suffix)
sed -i "1s/^\([a-z0-9.+-]* (\)\([^)]*\))/\1\2$suffix)/" "$copy/debian/changelog"

(cd "$copy" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 || {
  tail -n 60 "$out/build.log" >&2
  echo "build-deb: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
mv "$out"/source/*.deb "$out"/source/*.buildinfo "$out"/source/*.changes "$out"/
rm -rf "$out/source"
ls "$out"
