#!/usr/bin/env bash
# Checks scripts/check-deb-version.sh against the tree (CMake's own idea of
# the project version) and against changelogs that disagree with it.
# Usage: changelog_version_test.sh SOURCE_DIR CMAKE_PROJECT_VERSION
set -u
source_dir=$1
cmake_version=$2
script="$source_dir/scripts/check-deb-version.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

entry() { printf 'solvantrix-hub (%s) unstable; urgency=medium\n\n  * An entry.\n\n -- A <a@example.org>  Mon, 21 Dec 2026 02:40:00 +0000\n' "$1"; }

# expect NAME STATUS EXPECTED_STDERR COMMAND...
expect() {
  local name=$1 status=$2 message=$3
  shift 3
  local err actual
  err=$("$@" 2>&1 >/dev/null)
  actual=$?
  if [ "$actual" != "$status" ] || [ "$err" != "$message" ]; then
    echo "FAIL $name: status $actual (want $status), stderr '$err' (want '$message')"
    failures=$((failures + 1))
  fi
}

# The tree as it is: the version the script reads from CMakeLists.txt, and
# the one CMake itself parsed, both agree with debian/changelog.
expect tree 0 "" "$script"
expect tree_cmake_version 0 "" "$script" "$cmake_version" "$source_dir/debian/changelog"

entry 9.9 >"$work/other"
expect other_version 1 "debian/changelog says version '9.9', CMakeLists.txt says '$cmake_version'" \
  "$script" "$cmake_version" "$work/other"
# A longer version that starts with the project's is still another version.
entry "$cmake_version.1" >"$work/longer"
expect longer_version 1 "debian/changelog says version '$cmake_version.1', CMakeLists.txt says '$cmake_version'" \
  "$script" "$cmake_version" "$work/longer"
# A Debian revision on top would make a different package version.
entry "$cmake_version-1" >"$work/revision"
expect debian_revision 1 "debian/changelog says version '$cmake_version-1', CMakeLists.txt says '$cmake_version'" \
  "$script" "$cmake_version" "$work/revision"
: >"$work/empty"
expect empty_changelog 1 "debian/changelog says version '', CMakeLists.txt says '$cmake_version'" \
  "$script" "$cmake_version" "$work/empty"

[ "$failures" = 0 ] && echo "all changelog version cases pass"
exit $((failures > 0))
