#!/usr/bin/env bash
# Makes every artefact of one version into DISTDIR/VERSION/: the source
# tarball, the three Debian packages, the Windows zip, the two container
# images as OCI archives with a compose file that runs them, the release
# notes, SHA256SUMS and its signature SHA256SUMS.sig (RELEASE_KEY, see
# scripts/release-signature.sh). Everything is
# built from the source tarball itself, unpacked in a work directory, so
# what is released is what the tarball builds, and two runs on one commit
# give the same bytes: times come from the commit (SOURCE_DATE_EPOCH), build
# paths are mapped away, umask, time zone and locale are fixed here.
# A tree with uncommitted changes is refused unless ALLOW_DIRTY=1 (then
# they are in the tarball and in everything built from it).
# RELEASE_ARTEFACTS limits the run to some of: source images deb windows.
# Usage: release.sh [DISTDIR]   (default dist)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dist=${1:-dist}
jobs=${JOBS:-$(nproc)}
artefacts=${RELEASE_ARTEFACTS:-source images deb windows}
umask 022
export TZ=UTC LC_ALL=C.UTF-8

wants() { [[ " $artefacts " == *" $1 "* ]]; }

# The key's path as given, from where the release was started.
if [ -n "${RELEASE_KEY:-}" ] && [ -e "$RELEASE_KEY" ]; then
  RELEASE_KEY=$(realpath "$RELEASE_KEY")
  export RELEASE_KEY
fi
cd "$root"
changes=$(git status --porcelain --untracked-files=no)
if [ -n "$changes" ]; then
  if [ "${ALLOW_DIRTY:-0}" != 1 ]; then
    echo "release: refusing to release a tree with uncommitted changes (ALLOW_DIRTY=1 releases them too):" >&2
    printf '%s\n' "$changes" | sed 's/^/  /' >&2
    exit 1
  fi
  # A commit of the working tree, made without touching the branch.
  revision=$(git stash create "release of uncommitted changes")
  described="$revision, a commit of uncommitted changes on $(git rev-parse HEAD)"
  echo "release: ALLOW_DIRTY=1: releasing uncommitted changes as $revision" >&2
else
  revision=$(git rev-parse HEAD)
  described=$revision
fi
# Before minutes of building: a key that can sign, or a stated unsigned run.
"$root/scripts/release-signature.sh" check
version=$(git show "$revision:CMakeLists.txt" | sed -n 's/^project(solvantrix_hub VERSION \([0-9.]*\).*/\1/p')
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt's project()" >&2; exit 1; }
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$revision")
export SOURCE_DATE_EPOCH SOLVANTRIX_REVISION=$revision
name=solvantrix-hub-$version

mkdir -p "$dist"
out="$(cd "$dist" && pwd)/$version"
work=$root/build/release-work
rm -rf "$out" "$work"
mkdir -p "$out" "$work"
step() { echo "release: $*"; }
run() {  # LOGNAME COMMAND...: the command's output in its own log, shown on failure
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 || {
    tail -n 40 "$work/$name.log" >&2
    echo "release: $name failed; the whole log is $work/$name.log" >&2
    exit 1
  }
}

# The source tarball: git's own archive, its times the commit's, gzip
# without a name or time of its own.
step "source tarball $name.tar.gz"
git archive --format=tar --prefix="$name/" "$revision" | gzip -n -9 >"$out/$name.tar.gz"
tar -C "$work" -xzf "$out/$name.tar.gz"
src=$work/$name

if wants deb; then
  step "Debian packages"
  run deb env JOBS="$jobs" "$src/scripts/build-deb.sh" "$work/deb"
  run lintian lintian --fail-on error,warning "$work/deb"/*.changes
  # The three packages; their debug symbols (-dbgsym) are not released.
  for deb in "$work/deb"/*.deb; do
    case "$deb" in *-dbgsym_*) ;; *) cp "$deb" "$out/" ;; esac
  done
fi

if wants windows; then
  step "Windows zip"
  # MinGW's linker writes the link time into each program unless told not to.
  run windows-configure cmake -S "$src" -B "$work/windows" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DSOLVANTRIX_WERROR=ON -DSOLVANTRIX_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$work=/usr/src" -DCMAKE_C_FLAGS="-ffile-prefix-map=$work=/usr/src" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,--no-insert-timestamp"
  run windows-build cmake --build "$work/windows" -j "$jobs" --target windows-zip
  cp "$work/windows/$name-win64.zip" "$out/"
  # The zip's entries carry the staged files' times: the commit's instead.
  run windows-zip strip-nondeterminism --type zip --timestamp "$SOURCE_DATE_EPOCH" "$out/$name-win64.zip"
fi

if wants images; then
  step "container images"
  # The archives are the release's copy; the store keeps nothing of it,
  # also when the build fails half-way.
  drop_images() {
    podman rmi "localhost/solvantrix-hub:release-$$" "localhost/solvantrix-hub-exporter:release-$$" >/dev/null 2>&1 || true
  }
  trap drop_images EXIT
  # The exporter's libraries come from a Debian root kept in the tree's
  # own build/roots (made once), not in the work directory, so that every
  # release of this machine takes the same one.
  run images env JOBS="$jobs" BUILD_ROOTS="${BUILD_ROOTS:-$root/build/roots}" \
    "$src/scripts/build-images.sh" "$work/images" "release-$$" "$out"
  drop_images
  # The archives load as localhost/NAME:VERSION: the release's compose file
  # runs that tag unless SOLVANTRIX_TAG says otherwise.
  sed "s/\${SOLVANTRIX_TAG:-latest}/\${SOLVANTRIX_TAG:-$version}/" "$src/compose.yaml" >"$out/$name-compose.yaml"
  grep -q "SOLVANTRIX_TAG:-$version}" "$out/$name-compose.yaml" ||
    { echo "release: compose.yaml names no \${SOLVANTRIX_TAG:-latest} to set to $version" >&2; exit 1; }
  sed 's/:release-[0-9]*//' "$work/images.log" | tail -n 2
fi

# The release notes: what each version brings, from debian/changelog.
step "release notes"
"$src/scripts/release-notes.sh" "$src/debian/changelog" "$described" >"$out/$name-release-notes.txt"

# The sums name the files alone, so the directory can be checked wherever
# it is copied to: cd there and run sha256sum -c SHA256SUMS.
(cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | sort | xargs sha256sum >SHA256SUMS)
# Signed with RELEASE_KEY (checked above): SHA256SUMS.sig.
"$root/scripts/release-signature.sh" sign "$out"
rm -rf "$work"
step "$out:"
(cd "$out" && ls -l | sed 1d | awk '{ printf "  %10d  %s\n", $5, $9 }')
