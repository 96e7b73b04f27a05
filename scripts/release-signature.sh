#!/usr/bin/env bash
# The release's signature: SHA256SUMS signed with signify-openbsd (an
# Ed25519 key pair of one line each; the same key and sums always give the
# same signature, so a signed release stays reproducible).
#   check     before anything is built: is there a key, is it outside the
#             tree, and does a trial signature verify with the public key?
#   sign DIR  DIR/SHA256SUMS.sig, verified with the public key once made.
# Settings, from the environment:
#   RELEASE_KEY       the secret key's path, never inside the source tree
#   RELEASE_PUBKEY    the public key it must match (default: the tree's
#                     packaging/solvantrix-hub-release.pub)
#   RELEASE_UNSIGNED  1 makes a release without SHA256SUMS.sig, saying so
# Usage: release-signature.sh check | sign DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd -P)"
key=${RELEASE_KEY:-}
pubkey=${RELEASE_PUBKEY:-$root/packaging/solvantrix-hub-release.pub}
die() { printf 'release: %s\n' "$*" >&2; exit 1; }

# True when PATH (which exists) lies in the source tree, where a file could
# be committed by a plain `git add`.
inside_tree() {
  local path
  path=$(realpath -e "$1")
  [[ "$path/" == "$root/"* ]]
}

check_key() {
  if [ -z "$key" ]; then
    [ "${RELEASE_UNSIGNED:-0}" = 1 ] || die "RELEASE_KEY is not set: give the path of the release's secret key" \
      "(kept outside the tree), or RELEASE_UNSIGNED=1 for a release whose SHA256SUMS is not signed"
    echo "release: RELEASE_UNSIGNED=1: SHA256SUMS will not be signed" >&2
    return 0
  fi
  [ -f "$key" ] && [ -r "$key" ] || die "RELEASE_KEY=$key is not a readable file"
  ! inside_tree "$key" || die "RELEASE_KEY=$key is inside the source tree, where it could be committed; keep it outside"
  [ -f "$pubkey" ] || die "no public key $pubkey to check the signature with"
  local trial
  trial=$(mktemp -d)
  echo "a trial message" >"$trial/message"
  if ! signify-openbsd -S -s "$key" -m "$trial/message" -x "$trial/message.sig" >/dev/null 2>&1 ||
    ! signify-openbsd -V -q -p "$pubkey" -m "$trial/message" -x "$trial/message.sig" >/dev/null 2>&1; then
    rm -rf "$trial"
    die "RELEASE_KEY=$key does not make signatures that $pubkey verifies"
  fi
  rm -rf "$trial"
}

sign_sums() {  # DIR
  [ -n "$key" ] || return 0
  signify-openbsd -S -s "$key" -m "$1/SHA256SUMS" -x "$1/SHA256SUMS.sig"
  signify-openbsd -V -q -p "$pubkey" -m "$1/SHA256SUMS" -x "$1/SHA256SUMS.sig" ||
    die "$1/SHA256SUMS.sig does not verify with $pubkey"
}

case "${1:-}" in
  check) check_key ;;
  sign) sign_sums "${2:?usage: release-signature.sh sign DIR}" ;;
  *) echo "usage: release-signature.sh check | sign DIR" >&2; exit 2 ;;
esac
