#!/usr/bin/env bash
# The release notes of one version: its name and date, the commit it was
# made from, then what each version brought, newest first, from the
# entries of debian/changelog (their lines between heading and sign-off).
# Usage: release-notes.sh CHANGELOG DESCRIBED   (DESCRIBED: the commit)
set -euo pipefail
changelog=${1:?usage: release-notes.sh CHANGELOG DESCRIBED}
described=${2:?usage: release-notes.sh CHANGELOG DESCRIBED}
version=$(dpkg-parsechangelog -l "$changelog" -S Version)
printf 'Solvantrix Hub %s\n' "$version"
printf 'Released %s, from commit %s.\n' "$(dpkg-parsechangelog -l "$changelog" -S Date)" "$described"
printf '\nWhat each version brings, newest first:\n'
# An entry: "NAME (VERSION) ...", a blank line, its changes, a blank line,
# " -- WHO  DATE". Each version is shown as "VERSION (DATE)" over its changes.
awk '
  /^[^[:space:]]/ {
    v = $2; gsub(/[()]/, "", v); n = 0; delete lines; next
  }
  /^ -- / {
    date = $0; sub(/^.*>  /, "", date)
    printf "\n%s (%s)\n", v, date
    while (n > 0 && lines[n] ~ /^[[:space:]]*$/) n--
    for (i = 1; i <= n; i++) if (i > 1 || lines[i] !~ /^[[:space:]]*$/) print lines[i]
    next
  }
  { lines[++n] = $0 }
' "$changelog"
printf '\nLicence: MIT (LICENSE in the source tarball).\n'
