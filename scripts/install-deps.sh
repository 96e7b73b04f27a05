#!/usr/bin/env bash
# Installs the Debian packages the hub needs to build, run or test.
# Usage: install-deps.sh run|test|bench|coverage|deb|system-test|windows|container|release|fleet
#        install-deps.sh llvm-version   (prints the clang and llvm version of this release)
# As root, missing packages are installed with apt-get; as a user, through
# sudo (the script runs again under it); without sudo, the exact apt-get line
# is printed and the script fails.
set -euo pipefail

want=${1:-run}
# clang's runtime (libFuzzer, the sanitizers) and llvm's tools are packaged
# per clang version: the one each Debian release's clang is.
os_release=${SOLVANTRIX_OS_RELEASE:-/etc/os-release}
debian_version=$( (. "$os_release" 2>/dev/null && echo "${VERSION_ID:-}") || true)
case "$debian_version" in
  13) llvm=19 ;;
  *) llvm=14 ;;
esac
# The Makefile names llvm's tools by it (llvm-cov-19), from here alone.
if [ "$want" = llvm-version ]; then
  echo "$llvm"
  exit 0
fi
packages=(cmake make g++ pkg-config libsqlite3-dev sqlite3)
# The exporter: prometheus-cpp (and the HTTP server under it) and pugixml.
packages+=(prometheus-cpp-dev libcivetweb-dev libpugixml-dev)
if [ "$want" = test ]; then
  packages+=(libgtest-dev libgmock-dev clang libclang-rt-$llvm-dev valgrind libxml2-utils chromium python3)
  # systemd-analyze checks the service unit (nothing is started).
  packages+=(systemd)
  # A real Prometheus (and promtool) scrapes the exporter in its tests.
  packages+=(prometheus)
  # The README's nginx site is served by the tests' own nginx on loopback.
  packages+=(nginx)
  # The hub behind a real HAProxy and a real nginx stream proxy (and the
  # fleet tool's configuration checked by it).
  packages+=(haproxy libnginx-mod-stream)
  # make run's test reads the dashboard and the metrics it serves.
  packages+=(curl)
  # The moderation guide's recipe talks to the control socket with socat.
  packages+=(socat)
  # The release's signature, made and checked with a throwaway key.
  packages+=(signify-openbsd)
  # The release notes are read from debian/changelog with dpkg-parsechangelog.
  packages+=(dpkg-dev)
fi
# make test-fleet: network namespaces, Debian's HAProxy, a real Prometheus
# and a browser for the fleet's dashboard.
if [ "$want" = fleet ]; then
  packages+=(iproute2 haproxy prometheus chromium python3 libgtest-dev libgmock-dev)
  # Each hub machine is reached over ssh, as the fleet tool reaches real ones.
  packages+=(openssh-client openssh-server util-linux)
  # The fleet guide's checks ask HAProxy's master socket about its reloads.
  packages+=(socat sqlite3)
fi
# make fuzz-coverage: llvm-profdata and llvm-cov of the clang toolchain.
if [ "$want" = coverage ]; then
  packages+=(llvm-$llvm)
fi
# make bench: the capacity benchmark plots its figures with gnuplot.
if [ "$want" = bench ]; then
  packages+=(gnuplot-nox)
  # The hub's cost behind HAProxy.
  packages+=(haproxy)
fi
# make deb: the Debian package's tools and its Build-Depends (debian/control;
# systemd's pkg-config file names the unit directory).
if [ "$want" = deb ] || [ "$want" = system-test ]; then
  packages+=(build-essential debhelper dpkg-dev fakeroot lintian systemd)
fi
# make system-test: a Debian root built from Debian's packages, made into a
# disk image and booted under qemu.
if [ "$want" = system-test ]; then
  packages+=(mmdebstrap qemu-system-x86 e2fsprogs)
fi
# make windows / make test-windows: the MinGW-w64 cross compiler, GoogleTest's
# sources to build for Windows, npm to fetch the SQLite amalgamation, and Wine
# to run the Windows programs here.
if [ "$want" = windows ]; then
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest npm wine64)
fi
# make images / make test-container: the images are built with buildah and
# run with podman (runc, the CNI plugins), the tests in a network namespace of
# their own (iproute2), the exporter read with curl, the real-binary tests
# against the hub image built with GoogleTest.
if [ "$want" = container ] || [ "$want" = release ]; then
  packages+=(buildah podman runc containernetworking-plugins podman-compose iproute2 curl)
  # The exporter's image takes its libraries from a Debian root made with
  # mmdebstrap.
  packages+=(mmdebstrap)
fi
if [ "$want" = container ]; then
  packages+=(libgtest-dev libgmock-dev)
fi
# make release: the packages and the zip as well, the zip's timestamps
# normalized, and diffoscope to show what differs between two builds.
if [ "$want" = release ]; then
  packages+=(build-essential debhelper dpkg-dev fakeroot lintian systemd)
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev npm)
  packages+=(strip-nondeterminism diffoscope)
  # SHA256SUMS is signed, and checked, with signify.
  packages+=(signify-openbsd)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing+=("$p") ;;
  esac
done
# A python3 from outside Debian serves the tests just as well.
if [ "${#missing[@]}" -gt 0 ] && command -v python3 >/dev/null 2>&1; then
  kept=()
  for p in "${missing[@]}"; do [ "$p" = python3 ] || kept+=("$p"); done
  missing=("${kept[@]+"${kept[@]}"}")
fi

# So does an npm that came with a Node.js from outside Debian.
if [ "${#missing[@]}" -gt 0 ] && command -v npm >/dev/null 2>&1; then
  kept=()
  for p in "${missing[@]}"; do [ "$p" = npm ] || kept+=("$p"); done
  missing=("${kept[@]+"${kept[@]}"}")
fi

[ "${#missing[@]}" -eq 0 ] && exit 0

line="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
# A user installs through sudo when there is one, told first what for, and
# otherwise gets the one line to run as root.
if [ "$(id -u)" -ne 0 ]; then
  sudo=${SOLVANTRIX_SUDO:-sudo}
  if command -v "$sudo" >/dev/null 2>&1; then
    echo "solvantrix-hub: installing the missing Debian packages with $sudo: ${missing[*]}" >&2
    exec "$sudo" bash "$0" "$want"
  fi
  echo "solvantrix-hub: missing Debian packages; install them as root with: $line" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Several builds of the tree (or their installs) may run at once; apt takes
# one at a time, so they queue on one lock instead of failing on apt's own.
# The lock lives where only root can create files (never in a directory that
# others can write, where a planted link would point root's open elsewhere),
# and apt itself waits for its own locks rather than failing at once.
lock_dir=${SOLVANTRIX_DEPS_LOCK_DIR:-/run}
if [ -d "$lock_dir" ] && [ ! -L "$lock_dir" ] && [ "$(stat -c %u "$lock_dir")" = 0 ] &&
   [ -z "$(find "$lock_dir" -maxdepth 0 -perm /022)" ]; then
  exec 9>>"$lock_dir/solvantrix-hub-deps.lock"
  flock 9
fi
apt_wait=(-o DPkg::Lock::Timeout=600)
# Daemons among the packages (nginx, prometheus) are installed, not started:
# while apt runs, a policy-rc.d that answers 101 ("action forbidden") keeps
# their maintainer scripts from starting them. One that is already there is
# the machine's own and stays as it is.
policy=${SOLVANTRIX_POLICY_RC_D:-/usr/sbin/policy-rc.d}
policy_ours=
# Removes ours, and only ours, however the script ends.
remove_policy() {
  if [ -n "$policy_ours" ] && [ "$policy" -ef "$policy_ours" ]; then rm -f "$policy"; fi
  [ -z "$policy_ours" ] || rm -f "$policy_ours"
}
if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
  trap remove_policy EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  policy_ours=$(mktemp "$policy.XXXXXX")
  printf '#!/bin/sh\n# solvantrix-hub install-deps.sh: no service starts while it installs.\nexit 101\n' >"$policy_ours"
  chmod 755 "$policy_ours"
  # A link, unlike a rename, never replaces a policy-rc.d that appeared meanwhile.
  ln "$policy_ours" "$policy" 2>/dev/null || { rm -f "$policy_ours"; policy_ours=; }
fi
apt-get "${apt_wait[@]}" update -qq
apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
