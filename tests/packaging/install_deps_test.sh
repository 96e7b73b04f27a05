#!/usr/bin/env bash
# Runs scripts/install-deps.sh against stand-ins for dpkg-query, sudo and
# apt-get. As root: apt waits for its own locks, every daemon that the packages bring
# is kept from starting by a policy-rc.d answering 101 that goes away
# afterwards (a policy-rc.d of the machine's own stays as it was), and the
# queueing lock is taken only in a directory that only root can write.
# Usage: install_deps_test.sh SOURCE_DIR
set -u
script="$1/scripts/install-deps.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

mkdir -p "$work/bin" "$work/sbin" "$work/run"
chmod 755 "$work/run"
# Root as far as the script asks; every package missing.
printf '#!/bin/sh\n[ "$1" = -u ] && echo 0 && exit 0\nexec /usr/bin/id "$@"\n' >"$work/bin/id"
printf '#!/bin/sh\necho "unknown ok not-installed"\n' >"$work/bin/dpkg-query"
# apt-get records its arguments, what the policy answers for a start of
# nginx while it installs, and whether the queueing lock is held.
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/bash
echo "apt-get $*" >>"$WORK/calls"
if [[ " $* " != *" update "* ]]; then
  if [ -x "$POLICY" ]; then "$POLICY" nginx start; echo "policy-rc.d: $?" >>"$WORK/calls"
  else echo "policy-rc.d: none" >>"$WORK/calls"; fi
  if [ -e "$WORK/run/solvantrix-hub-deps.lock" ]; then
    flock -n "$WORK/run/solvantrix-hub-deps.lock" true && echo "lock: free" >>"$WORK/calls" ||
      echo "lock: held" >>"$WORK/calls"
  else echo "lock: none" >>"$WORK/calls"; fi
fi
FAKE
chmod 755 "$work/bin/"*

# run_script NAME: runs the script; its standard error goes to $work/err.
run_script() {
  rm -f "$work/calls"
  WORK=$work POLICY="$work/sbin/policy-rc.d" SOLVANTRIX_POLICY_RC_D="$work/sbin/policy-rc.d" \
    SOLVANTRIX_DEPS_LOCK_DIR="$work/run" PATH="$work/bin:$PATH" bash "$script" run >/dev/null 2>"$work/err" ||
    fail "$1: exit status $? ($(cat "$work/err"))"
}
# What apt-get saw, given the policy's answer and the lock's state; the
# package list (whatever `run` needs, all missing here) is the script's own.
calls() {
  printf 'apt-get -o DPkg::Lock::Timeout=600 update -qq\n'
  printf 'apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends %s\n' "$packages"
  printf 'policy-rc.d: %s\nlock: %s\n' "$1" "$2"
}
# Only root could take the lock in a root-owned directory for real.
lock=held
[ "$(/usr/bin/id -u)" = 0 ] || lock=none

run_script "no policy-rc.d"
packages=$(sed -n 's/^apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends //p' "$work/calls")
case " $packages " in *" cmake "*" libsqlite3-dev "*) ;; *) fail "packages installed: '$packages'" ;; esac
[ "$(cat "$work/calls")" = "$(calls 101 $lock)" ] || fail "no policy-rc.d: apt saw: $(cat "$work/calls")"
[ -z "$(ls -A "$work/sbin")" ] || fail "no policy-rc.d: left behind: $(ls -A "$work/sbin")"

printf '#!/bin/sh\n# the machine'"'"'s own\nexit 0\n' >"$work/sbin/policy-rc.d"
chmod 755 "$work/sbin/policy-rc.d"
before=$(cat "$work/sbin/policy-rc.d")
run_script "own policy-rc.d"
[ "$(cat "$work/calls")" = "$(calls 0 $lock)" ] || fail "own policy-rc.d: apt saw: $(cat "$work/calls")"
[ "$(cat "$work/sbin/policy-rc.d")" = "$before" ] || fail "own policy-rc.d: changed"
[ "$(ls -A "$work/sbin")" = policy-rc.d ] || fail "own policy-rc.d: beside it: $(ls -A "$work/sbin")"
rm "$work/sbin/policy-rc.d"

# A lock directory that others may write is not used at all.
rm -f "$work/run/solvantrix-hub-deps.lock"
chmod 1777 "$work/run"
run_script "lock directory writable by others"
[ "$(cat "$work/calls")" = "$(calls 101 none)" ] || fail "writable lock directory: apt saw: $(cat "$work/calls")"
[ -z "$(ls -A "$work/run")" ] || fail "writable lock directory: made $(ls -A "$work/run")"

# As a user: through sudo when there is one, said first; without it, the one
# line to run as root, and exit status 1. Nothing is installed either way.
mkdir -p "$work/user"
printf '#!/bin/sh\n[ "$1" = -u ] && echo 1000 && exit 0\nexec /usr/bin/id "$@"\n' >"$work/user/id"
printf '#!/bin/sh\necho "sudo $*" >>"$WORK/calls"\n' >"$work/user/fake-sudo"
chmod 755 "$work/user/"*
# as_user SUDO: the script as uid 1000, with SUDO as its sudo; its exit
# status in $status, standard error in $work/err.
as_user() {
  rm -f "$work/calls"
  WORK=$work SOLVANTRIX_SUDO=$1 PATH="$work/user:$work/bin:$PATH" bash "$script" run >/dev/null 2>"$work/err"
  status=$?
}
as_user fake-sudo
[ "$status" = 0 ] || fail "user with sudo: exit status $status"
[ "$(cat "$work/err")" = "solvantrix-hub: installing the missing Debian packages with fake-sudo: $packages" ] ||
  fail "user with sudo: said $(cat "$work/err")"
[ "$(cat "$work/calls")" = "sudo bash $script run" ] || fail "user with sudo: ran $(cat "$work/calls")"
as_user no-such-sudo
[ "$status" = 1 ] || fail "user without sudo: exit status $status"
[ "$(cat "$work/err")" = "solvantrix-hub: missing Debian packages; install them as root with: apt-get update && apt-get install -y --no-install-recommends $packages" ] ||
  fail "user without sudo: said $(cat "$work/err")"
[ ! -e "$work/calls" ] || fail "user without sudo: ran $(cat "$work/calls")"

# clang's runtime and llvm's tools follow the release's own clang: a package
# of another version is not in that release's archive, and apt refuses the
# whole line.
# llvm_packages VERSION_ID WANT: the clang and llvm packages it would install.
llvm_packages() {
  printf 'ID=debian\nVERSION_ID="%s"\n' "$1" >"$work/os-release"
  rm -f "$work/calls"
  WORK=$work SOLVANTRIX_OS_RELEASE="$work/os-release" SOLVANTRIX_POLICY_RC_D="$work/sbin/policy-rc.d" \
    SOLVANTRIX_DEPS_LOCK_DIR="$work/run" PATH="$work/bin:$PATH" bash "$script" "$2" >/dev/null 2>&1
  sed -n 's/^apt-get .* install .*--no-install-recommends //p' "$work/calls" | tr ' ' '\n' |
    grep -E '^(libclang-rt-|llvm-)' | paste -sd' ' -
}
while read -r version want expected; do
  got=$(llvm_packages "$version" "$want")
  [ "$got" = "$expected" ] || fail "Debian $version, $want: installs '$got', not '$expected'"
done <<'CASES'
12 test libclang-rt-14-dev
13 test libclang-rt-19-dev
12 coverage llvm-14
13 coverage llvm-19
CASES

# The same version names llvm's tools in make fuzz-coverage.
while read -r version expected; do
  printf 'ID=debian\nVERSION_ID="%s"\n' "$version" >"$work/os-release"
  got=$(SOLVANTRIX_OS_RELEASE="$work/os-release" bash "$script" llvm-version)
  [ "$got" = "$expected" ] || fail "Debian $version: llvm-version says '$got', not '$expected'"
  got=$(SOLVANTRIX_OS_RELEASE="$work/os-release" make -s -n -C "$1" fuzz-coverage | awk '/^llvm-/ { print $1 }' | paste -sd' ' -)
  [ "$got" = "llvm-profdata-$expected llvm-cov-$expected" ] ||
    fail "Debian $version: make fuzz-coverage runs '$got', not llvm-profdata-$expected and llvm-cov-$expected"
done <<'CASES'
12 14
13 19
CASES

[ "$failures" = 0 ] && echo "all install-deps.sh checks passed"
exit $((failures > 0))
