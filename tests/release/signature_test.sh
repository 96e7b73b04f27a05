#!/usr/bin/env bash
# The release's signature with a throwaway key pair: scripts/release-signature.sh
# refuses a missing key, a key inside the tree and a key that is not the
# tree's, signs SHA256SUMS the same way twice, and the development guide's
# verification recipe, run as written, passes on the signed release and
# fails once a file, or SHA256SUMS itself, is changed.
# Usage: signature_test.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# A tree of the script alone, whose public key is the throwaway pair's.
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/packaging" "$work/keys" "$work/other"
cp "$source_dir/scripts/release-signature.sh" "$tree/scripts/"
signify-openbsd -G -n -p "$work/keys/release.pub" -s "$work/keys/release.sec"
signify-openbsd -G -n -p "$work/other/other.pub" -s "$work/other/other.sec"
cp "$work/keys/release.pub" "$tree/packaging/solvantrix-hub-release.pub"
cp "$work/keys/release.sec" "$tree/packaging/release.sec"
pub=$tree/packaging/solvantrix-hub-release.pub

# expect NAME STATUS STDERR ENV... -- ARGS...: the script's status and
# standard error with those settings.
expect() {
  local name=$1 status=$2 message=$3
  shift 3
  local settings=()
  while [ "$1" != -- ]; do settings+=("$1"); shift; done
  shift
  local err actual
  err=$(env -u RELEASE_KEY -u RELEASE_PUBKEY -u RELEASE_UNSIGNED "${settings[@]}" \
    bash "$tree/scripts/release-signature.sh" "$@" 2>&1 >/dev/null)
  actual=$?
  [ "$actual" = "$status" ] && [ "$err" = "$message" ] ||
    fail "$name: status $actual (want $status), stderr '$err' (want '$message')"
}
expect no_key 1 "release: RELEASE_KEY is not set: give the path of the release's secret key (kept outside the tree), or RELEASE_UNSIGNED=1 for a release whose SHA256SUMS is not signed" -- check
expect unsigned 0 "release: RELEASE_UNSIGNED=1: SHA256SUMS will not be signed" RELEASE_UNSIGNED=1 -- check
expect missing_key 1 "release: RELEASE_KEY=$work/keys/none.sec is not a readable file" \
  RELEASE_KEY="$work/keys/none.sec" -- check
expect key_in_tree 1 "release: RELEASE_KEY=$tree/packaging/release.sec is inside the source tree, where it could be committed; keep it outside" \
  RELEASE_KEY="$tree/packaging/release.sec" -- check
expect other_key 1 "release: RELEASE_KEY=$work/other/other.sec does not make signatures that $pub verifies" \
  RELEASE_KEY="$work/other/other.sec" -- check
expect right_key 0 "" RELEASE_KEY="$work/keys/release.sec" -- check
# With no key (an unsigned release) there is nothing to sign.
mkdir -p "$work/unsigned"
echo sums >"$work/unsigned/SHA256SUMS"
expect sign_unsigned 0 "" RELEASE_UNSIGNED=1 -- sign "$work/unsigned"
[ ! -e "$work/unsigned/SHA256SUMS.sig" ] || fail "an unsigned release got a signature"

# A release of three files, signed twice: the same bytes.
release=$tree/dist/1.0
mkdir -p "$release"
printf 'the source\n' >"$release/solvantrix-hub-1.0.tar.gz"
printf 'the notes\n' >"$release/solvantrix-hub-1.0-release-notes.txt"
printf 'the zip\n' >"$release/solvantrix-hub-1.0-win64.zip"
(cd "$release" && sha256sum solvantrix-hub-1.0-release-notes.txt solvantrix-hub-1.0-win64.zip solvantrix-hub-1.0.tar.gz >SHA256SUMS)
expect sign 0 "" RELEASE_KEY="$work/keys/release.sec" -- sign "$release"
cp "$release/SHA256SUMS.sig" "$work/first.sig"
expect sign_again 0 "" RELEASE_KEY="$work/keys/release.sec" -- sign "$release"
cmp -s "$release/SHA256SUMS.sig" "$work/first.sig" || fail "two signatures of the same sums differ"
[ "$(sed -n 1p "$release/SHA256SUMS.sig")" = "untrusted comment: verify with release.pub" ] ||
  fail "signature's first line: $(sed -n 1p "$release/SHA256SUMS.sig")"

# The guide's recipe, its section's blocks as written, in the tree's top.
awk '/^### Signing and verifying a release/ { on = 1; next } on && /^#/ { exit } on' \
  "$source_dir/docs/development.md" >"$work/verify.md"
verify() {  # NAME: the runner's results in $results, its log in $log
  rm -f "$work/results" "$work/log"
  bash "$source_dir/tests/system/guide.sh" "$work/verify.md" "$1" "$tree" "$work/results" "$work/log"
  status=$?
  results=$(cat "$work/results")
  log=$(grep -v -e '^===' -e '^---$' -e '^signify-openbsd -V' -e '^cd dist' "$work/log")
}
line=$(grep -n '^```sh' "$work/verify.md" | cut -d: -f1)
verify intact
[ "$status" = 0 ] && [ "$results" = "ok guide intact:$line
# intact: ran 1 of 1 shell blocks" ] || fail "intact release: status $status, results: $results"
[ "$log" = "Signature Verified
solvantrix-hub-1.0-release-notes.txt: OK
solvantrix-hub-1.0-win64.zip: OK
solvantrix-hub-1.0.tar.gz: OK" ] || fail "intact release: said $log"

# One file changed after signing: the signature holds, the sum does not.
printf 'another zip\n' >"$release/solvantrix-hub-1.0-win64.zip"
verify changed_file
[ "$status" = 1 ] && [ "$results" = "not ok guide changed_file:$line: the block exited with status 1 (log: $work/log)
# changed_file: ran 1 of 1 shell blocks" ] || fail "changed file: status $status, results: $results"
[ "$log" = "Signature Verified
solvantrix-hub-1.0-release-notes.txt: OK
solvantrix-hub-1.0-win64.zip: FAILED
solvantrix-hub-1.0.tar.gz: OK
sha256sum: WARNING: 1 computed checksum did NOT match" ] || fail "changed file: said $log"

# SHA256SUMS made to match the changed file: the signature no longer does.
(cd "$release" && sha256sum solvantrix-hub-1.0-release-notes.txt solvantrix-hub-1.0-win64.zip solvantrix-hub-1.0.tar.gz >SHA256SUMS)
verify changed_sums
[ "$status" = 1 ] && [ "$results" = "not ok guide changed_sums:$line: the block exited with status 1 (log: $work/log)
# changed_sums: ran 1 of 1 shell blocks" ] || fail "changed sums: status $status, results: $results"
[ "$log" = "signify-openbsd: signature verification failed" ] || fail "changed sums: said $log"

[ "$failures" = 0 ] && echo "release signature: all cases pass"
exit $((failures > 0))
