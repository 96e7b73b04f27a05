#!/usr/bin/env bash
# Checks that debian/changelog names the version of CMakeLists.txt's
# project(), the one place the version is written.
# Usage: check-deb-version.sh [VERSION [CHANGELOG]]; VERSION is read from
# CMakeLists.txt beside this script's directory unless given.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
version=${1:-$(sed -n 's/^project([A-Za-z_]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")}
changelog=${2:-$root/debian/changelog}
packaged=$(sed -n '1s/^[a-z0-9.+-]* (\([^)]*\)).*/\1/p' "$changelog")
if [ -z "$version" ] || [ "$packaged" != "$version" ]; then
  echo "debian/changelog says version '$packaged', CMakeLists.txt says '$version'" >&2
  exit 1
fi
