#!/usr/bin/env bash
# Two releases of one commit must be the same, byte for byte. The commit is
# cloned twice, into two directories of different path lengths, and each
# clone makes its release with another umask (022, 077) and time zone (UTC,
# Asia/Kathmandu), the second starting at least GAP seconds after the first;
# then the two dist/ trees are compared, and diffoscope's report is printed
# for every file that differs. Both are signed with one throwaway key.
#
# RELEASE_ARTEFACTS picks what is built (default "source images": the source
# tarball and both images, which hold everything compiled for Linux; the
# Debian packages and the Windows zip take several minutes more each, see
# make test-reproducible-full).
#
# --plant clock: a self-check. Both clones get one more commit (the same in
# both) that builds the configure-time clock into the hub; the two releases
# must then differ, in the hub's image, with diffoscope saying where.
# --plant date-macro: the same with the compiler's __DATE__ and __TIME__,
# which GCC takes from SOURCE_DATE_EPOCH: the releases must still match.
# Usage: tests/release/reproducible.sh [--plant clock|date-macro] [WORKDIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
plant=
if [ "${1:-}" = --plant ]; then
  plant=${2:?--plant needs clock or date-macro}
  shift 2
fi
work=${1:-$root/build/reproducible}
gap=${GAP:-60}
export RELEASE_ARTEFACTS=${RELEASE_ARTEFACTS:-source images}
commit=$(git -C "$root" rev-parse HEAD)
version=$(sed -n 's/^project(solvantrix_hub VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
# Both releases are signed with one throwaway key pair, outside both clones:
# the signature, like everything else, must come out the same.
mkdir -p "$work/keys"
signify-openbsd -G -n -p "$work/keys/throwaway.pub" -s "$work/keys/throwaway.sec"
export RELEASE_KEY=$work/keys/throwaway.sec RELEASE_PUBKEY=$work/keys/throwaway.pub
# And both take the exporter's libraries from the same Debian root.
export BUILD_ROOTS=${BUILD_ROOTS:-$root/build/roots}

# The same scratch commit in both clones: same content, same dates, so the
# same commit name and SOURCE_DATE_EPOCH.
plant_timestamp() {  # CLONE
  local stamp
  case "$plant" in
    clock)
      printf '%s\n' '# A build-time clock, planted by the reproducibility self-check.' \
        'execute_process(COMMAND date +%s.%N OUTPUT_VARIABLE planted_clock OUTPUT_STRIP_TRAILING_WHITESPACE)' \
        'add_compile_definitions(PLANTED_CLOCK="${planted_clock}")' >>"$1/CMakeLists.txt"
      stamp=PLANTED_CLOCK
      ;;
    date-macro) stamp='__DATE__ " " __TIME__' ;;
    *) echo "reproducible: --plant takes clock or date-macro, not $plant" >&2; exit 2 ;;
  esac
  printf '%s\n' '' '// Planted by the reproducibility self-check.' \
    'extern const char planted_stamp[];' \
    "const char planted_stamp[] __attribute__((used)) = $stamp;" >>"$1/src/hub/main.cpp"
  git -C "$1" -c user.name=selfcheck -c user.email=selfcheck@example.invalid commit -qam "Planted timestamp" \
    --date="1700000000 +0000"
}

release_in() {  # DIR UMASK TZ
  local dir=$1
  (
    umask "$2"
    export TZ=$3
    git clone -q "$root" "$dir"
    git -C "$dir" checkout -q --detach "$commit"
    if [ -n "$plant" ]; then
      GIT_COMMITTER_DATE="1700000000 +0000" plant_timestamp "$dir"
    fi
    cd "$dir"
    JOBS=${JOBS:-$(nproc)} scripts/release.sh dist >"$work/$(basename "$(dirname "$dir")").log" 2>&1
  ) || {
    tail -n 40 "$work/$(basename "$(dirname "$dir")").log" >&2
    echo "reproducible: the release in $dir failed" >&2
    exit 1
  }
}

# First, a tree with an uncommitted change is refused, with the reason and
# the file, before anything is built.
git clone -q "$root" "$work/dirty"
git -C "$work/dirty" checkout -q --detach "$commit"
echo "an uncommitted line" >>"$work/dirty/README.md"
status=0
(cd "$work/dirty" && scripts/release.sh dist) >"$work/dirty.out" 2>"$work/dirty.err" || status=$?
expected="release: refusing to release a tree with uncommitted changes (ALLOW_DIRTY=1 releases them too):
   M README.md"
if [ "$status" != 1 ] || [ "$(cat "$work/dirty.err")" != "$expected" ] || [ -e "$work/dirty/dist" ]; then
  echo "reproducible: a dirty tree was not refused as it must be (status $status):" >&2
  cat "$work/dirty.out" "$work/dirty.err" >&2
  exit 1
fi
echo "reproducible: a tree with uncommitted changes is refused"
rm -rf "$work/dirty"

started=$(date +%s)
echo "reproducible: first release (umask 022, TZ=UTC) of $commit${plant:+ with a planted $plant}"
release_in "$work/a/hub" 022 UTC
wait_for=$((started + gap - $(date +%s)))
[ "$wait_for" -gt 0 ] && sleep "$wait_for"
echo "reproducible: second release (umask 077, TZ=Asia/Kathmandu), $(($(date +%s) - started)) s after the first began"
release_in "$work/b/a-longer-directory-name/solvantrix-hub" 077 Asia/Kathmandu

# layer_of ARCHIVE OUT: the single layer of an OCI archive's image.
layer_of() {
  local layout
  layout=$(mktemp -d "$work/layout.XXXXXX")
  tar -C "$layout" -xf "$1"
  python3 - "$layout" "$2" <<'PYTHON'
import json, shutil, sys
layout, out = sys.argv[1], sys.argv[2]
def blob(digest):
    return f"{layout}/blobs/{digest.replace(':', '/')}"
index = json.load(open(f"{layout}/index.json"))
manifest = json.load(open(blob(index["manifests"][0]["digest"])))
shutil.copyfile(blob(manifest["layers"][-1]["digest"]), out)
PYTHON
  rm -rf "$layout"
}

a=$work/a/hub/dist
b=$work/b/a-longer-directory-name/solvantrix-hub/dist
differing=()
listing_a=$(cd "$a" && find . -type f | LC_ALL=C sort)
listing_b=$(cd "$b" && find . -type f | LC_ALL=C sort)
if [ "$listing_a" != "$listing_b" ]; then
  echo "reproducible: the two dist/ trees hold different files:"
  diff <(echo "$listing_a") <(echo "$listing_b") || true
  differing+=(listing)
fi
while read -r file; do
  [ -f "$b/$file" ] || continue
  if cmp -s "$a/$file" "$b/$file"; then
    echo "same     $file"
  else
    echo "DIFFERS  $file"
    differing+=("$file")
    echo "--- diffoscope $file"
    timeout 900 diffoscope --no-progress --text - --max-text-report-size 300000 "$a/$file" "$b/$file" || true
    echo "--- end of diffoscope $file"
    # Blobs are named by their digests, so the report above cannot pair
    # them: the images' layers (their roots) compared one by one.
    case "$file" in
      *.oci.tar)
        for side in a b; do
          mkdir -p "$work/layers-$side"
          layer_of "${!side}/$file" "$work/layers-$side/$(basename "$file").layer"
        done
        echo "--- diffoscope of the image's layer in $file"
        timeout 900 diffoscope --no-progress --text - --max-text-report-size 300000 \
          "$work/layers-a/$(basename "$file").layer" "$work/layers-b/$(basename "$file").layer" || true
        echo "--- end of diffoscope of the layer"
        ;;
    esac
  fi
done <<<"$listing_a"

case "$plant" in
  clock)
    if [[ " ${differing[*]-} " == *"/solvantrix-hub-$version.oci.tar "* ]]; then
      echo "reproducible: the planted clock was found, as it must be"
      exit 0
    fi
    echo "reproducible: a clock planted in the hub went unnoticed" >&2
    exit 1
    ;;
esac
if [ "${#differing[@]}" -gt 0 ]; then
  echo "reproducible: ${#differing[@]} of the release's files differ between two builds of $commit" >&2
  exit 1
fi
echo "reproducible: both releases of $commit are identical ($(wc -l <<<"$listing_a") files)"
