#!/usr/bin/env bash
# The release notes from a changelog of two versions: the newest one's
# name, date and commit, then each version's changes under its number and
# date, newest first, and nothing of the entries' headings or sign-offs.
# Usage: release_notes_test.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/changelog" <<'CHANGELOG'
solvantrix-hub (1.1) unstable; urgency=medium

  * Groups of up to 16 players.
  * The fleet tool makes its catalogue.

 -- A Maintainer <a@example.org>  Tue, 05 Jan 2027 10:00:00 +0000

solvantrix-hub (1.0) unstable; urgency=medium

  * The first release.

 -- A Maintainer <a@example.org>  Mon, 21 Dec 2026 02:40:00 +0000
CHANGELOG
expected='Solvantrix Hub 1.1
Released Tue, 05 Jan 2027 10:00:00 +0000, from commit 0123abcd.

What each version brings, newest first:

1.1 (Tue, 05 Jan 2027 10:00:00 +0000)
  * Groups of up to 16 players.
  * The fleet tool makes its catalogue.

1.0 (Mon, 21 Dec 2026 02:40:00 +0000)
  * The first release.

Licence: MIT (LICENSE in the source tarball).'
actual=$(bash "$source_dir/scripts/release-notes.sh" "$work/changelog" 0123abcd)
if [ "$actual" != "$expected" ]; then
  echo "FAIL the notes differ:"
  diff <(echo "$expected") <(echo "$actual")
  exit 1
fi
# The tree's own changelog: every version it names has a section.
versions=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" --all -S Version | LC_ALL=C sort)
sections=$(bash "$source_dir/scripts/release-notes.sh" "$source_dir/debian/changelog" x |
  sed -n 's/^\([0-9][^ ]*\) (.*)$/\1/p' | LC_ALL=C sort)
if [ -z "$versions" ] || [ "$versions" != "$sections" ]; then
  echo "FAIL the tree's notes name versions '$sections', its changelog '$versions'"
  exit 1
fi
echo "release notes: all cases pass"
