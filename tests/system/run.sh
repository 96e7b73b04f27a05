#!/usr/bin/env bash
# The Debian packages on a Debian system booted with systemd as PID 1: builds
# (once, cached by its package list under OUTDIR, or in SYSTEM_TEST_ROOTS
# if set, a cache that runs may share) a root of RELEASE from
# Debian's packages with a kernel, nginx and the packages' dependencies,
# makes a disk image of it holding the packages and inside.sh, boots it
# under qemu and reads the results back from the image.
# Usage: run.sh DEBDIR OUTDIR [RELEASE]
# RELEASE is the host's own (bookworm) unless given. On the host's release
# every check runs: a chroot without systemd, install, use, several hubs,
# upgrade to packages rebuilt here at a higher version, nginx, removal and
# purge, and a catalogue that is not one. On another release, whose packages
# DEBDIR holds built there, a shorter set runs: install, use, several hubs,
# removal and purge.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root_dir="$(cd "$here/../.." && pwd)"
usage="usage: run.sh DEBDIR OUTDIR [RELEASE]"
debs=$(cd "${1:?$usage}" && pwd)
mkdir -p "${2:?$usage}"
out=$(cd "$2" && pwd)
host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
release=${3:-$host_release}
checks=short
[ "$release" = "$host_release" ] && checks=full
# Bounds: the whole boot (TCG is slow) and the root build.
timeout_seconds=${SYSTEM_TEST_TIMEOUT:-900}
upgrade_version=${SYSTEM_TEST_UPGRADE_VERSION:-}

say() { printf 'system-test: %s\n' "$*"; }
die() { printf 'system-test: FAILED: %s\n' "$*" >&2; exit 1; }
# mmdebstrap, chroot and a disk image with the root's owners all need root.
[ "$(id -u)" -eq 0 ] || die "run as root (the root build, the chroot and the image need it)"

# The root's packages: systemd as init, a kernel and its initramfs, what the
# checks use (nginx, curl, sqlite3, dbus for systemctl), and the first
# alternative of every dependency of the packages under test (but their
# dependencies on each other), so that they install without a network.
root_packages() {
  printf '%s\n' systemd systemd-sysv dbus linux-image-amd64 initramfs-tools nginx curl sqlite3
  # The guides' blocks are written for an operator with sudo; the proxy
  # guide puts Debian's HAProxy in front of the hub, whose reload is
  # procps's kill, as on any Debian system that is not minimal.
  printf '%s\n' sudo haproxy procps
  for deb in "$debs"/*.deb; do
    case "$deb" in *-dbgsym_*) continue ;; esac
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^$' || true
  done | grep -v '^solvantrix-' | sort -u
}

start=$(date +%s)
mapfile -t packages < <(root_packages)
root=$("$root_dir/scripts/debian-root.sh" "$release" "${SYSTEM_TEST_ROOTS:-$out}" boot "${packages[@]}")
say "$release root ready after $(( $(date +%s) - start )) s"

# The same packages at a higher version, for the upgrade.
version=$(dpkg-deb -f "$(ls "$debs"/solvantrix-hub_*.deb | head -n 1)" Version)
# The upgrade is of the project's version, which the release's suffix
# (+deb12) follows.
upgrade_version=${upgrade_version:-${version%%+*}.1}
rm -rf "$out/upgrade"
mkdir -p "$out/upgrade"
if [ "$checks" = full ]; then
  say "building the upgrade packages at version $upgrade_version"
  JOBS=${JOBS:-6} "$root_dir/scripts/build-deb.sh" "$out/upgrade" "$upgrade_version" >/dev/null
  upgrade_version=$(dpkg-deb -f "$(ls "$out"/upgrade/solvantrix-hub_*.deb | head -n 1)" Version)
fi

# The nginx recipe of docs/debian.md as an operator copies it: the indented block
# that follows the line introducing it.
readme_block() {
  awk -v intro="$1" '
    $0 == intro { inside = 1; started = 0; next }
    inside && /^    / { started = 1; print substr($0, 5); next }
    inside && /^$/ { if (started) print ""; next }
    inside && started { exit }
  ' "$root_dir/docs/debian.md"
}

# The image: a copy of the cached root, the packages, the checks and the unit
# that runs them at boot.
stage="$out/stage"
rm -rf "$stage"
cp -a "$root" "$stage"
mkdir -p "$stage/systest/v1" "$stage/systest/v2"
# Every package but the debug symbols.
copy_packages() { find "$1" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' -exec cp {} "$2" \; ; }
copy_packages "$debs" "$stage/systest/v1"
copy_packages "$out/upgrade" "$stage/systest/v2"
cp "$here/checks.sh" "$here/inside.sh" "$here/chroot.sh" "$here/instances.sh" "$here/guide.sh" "$stage/systest/"
# The guides that run on this system, and the substitutions for its release.
mkdir -p "$stage/systest/docs"
cp "$root_dir/docs/debian.md" "$root_dir/docs/proxy.md" "$stage/systest/docs/"
awk -F '\t' -v r="$release" '!/^#/ && $1 == r { print $2 "\t" $3 }' "$here/guide-substitutions" \
  >"$stage/systest/guide-substitutions"
echo "$checks" >"$stage/systest/checks"
readme_block "and in the drop-in:" >"$stage/systest/nginx-dropin.conf"
readme_block "then a site such as:" >"$stage/systest/nginx-site"
[ -s "$stage/systest/nginx-dropin.conf" ] && [ -s "$stage/systest/nginx-site" ] \
  || die "docs/debian.md has no nginx drop-in or site after the lines that introduce them"
printf '%s\n' "$version" "$upgrade_version" >"$stage/systest/versions"
chmod -R a+rX "$stage/systest"
rm -f "$stage/etc/systemd/system/multi-user.target.wants/solvantrix-systest.service"
cat >"$stage/etc/systemd/system/solvantrix-systest.service" <<'UNIT'
[Unit]
Description=Solvantrix package checks
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/systest/inside.sh
ExecStopPost=/bin/sync
ExecStopPost=/bin/systemctl --no-block poweroff
StandardOutput=file:/systest/log
StandardError=inherit
UNIT
ln -s ../solvantrix-systest.service "$stage/etc/systemd/system/multi-user.target.wants/solvantrix-systest.service"

# First the package in a chroot of that root, where systemd is not running;
# it leaves the root as it found it, but for dpkg's log.
rm -f "$out/chroot-results"
if [ "$checks" = full ]; then
  chroot "$stage" /systest/chroot.sh >"$out/chroot.log" 2>&1 || true
  cp "$stage/systest/chroot-results" "$out/chroot-results" 2>/dev/null || : >"$out/chroot-results"
fi

image="$out/disk.img"
rm -f "$image"
truncate -s 2G "$image"
mkfs.ext4 -q -F -L root -d "$stage" "$image"
rm -rf "$stage"
kernel=$(ls "$root"/boot/vmlinuz-* | sort -V | tail -n 1)
initrd=$(ls "$root"/boot/initrd.img-* | sort -V | tail -n 1)
say "$release image ready after $(( $(date +%s) - start )) s; booting (at most $timeout_seconds s)"

# Debian 13's kernel patches its own code (int3, then the new bytes) while
# the other CPUs run it, which multi-threaded TCG gets wrong: it panics early
# in boot. There one host thread runs every virtual CPU, which is slower but
# sound; the host's own release keeps one thread per CPU.
tcg_thread=multi
[ "$release" = "$host_release" ] || tcg_thread=single
boot_start=$(date +%s)
qemu-system-x86_64 -accel tcg,thread=$tcg_thread -cpu max -smp 4 -m 2048 \
  -kernel "$kernel" -initrd "$initrd" \
  -append "root=/dev/vda rw console=ttyS0 systemd.firstboot=off panic=-1" \
  -drive file="$image",format=raw,if=virtio -nic none \
  -display none -monitor none -serial file:"$out/console.log" -no-reboot &
qemu=$!
timed_out=0
while kill -0 "$qemu" 2>/dev/null; do
  if [ $(( $(date +%s) - boot_start )) -ge "$timeout_seconds" ]; then
    timed_out=1
    kill "$qemu"
    break
  fi
  sleep 1
done
wait "$qemu" || true
say "the system ran for $(( $(date +%s) - boot_start )) s"

read_back() { debugfs -R "cat $1" "$image" 2>/dev/null; }
read_back /systest/results >"$out/booted-results"
read_back /systest/log >"$out/inside.log"
read_back /systest/journal >"$out/journal.txt"
read_back /systest/guide.log >"$out/guide.log"
{ [ ! -f "$out/chroot-results" ] || cat "$out/chroot-results"; cat "$out/booted-results"; } >"$out/results"
cat "$out/results"
# The results are the checks' own ok / not ok lines; the summary counts
# them with what the host saw itself.
. "$root_dir/tests/lib/checks.sh"
checks_passed=$(grep -c '^ok ' "$out/results" || true)
checks_failed=$(grep -c '^not ok' "$out/results" || true)
if [ "$checks" = full ]; then
  check chroot_checks_finished grep -qx 'done' "$out/chroot-results"
fi
check booted_checks_finished grep -qx 'done' "$out/booted-results"
check booted_within_${timeout_seconds}_s test "$timed_out" = 0
# How many blocks of each guide ran.
sed -n 's/^# \(docs\/.*: ran [0-9]* of [0-9]* shell blocks\)$/system-test: \1/p' "$out/booted-results"
check guide_debian_ran grep -q '^# docs/debian.md: ran ' "$out/booted-results"
check guide_proxy_ran grep -q '^# docs/proxy.md: ran ' "$out/booted-results"
if [ "$checks_failed" -gt 0 ]; then
  echo "--- last lines of the checks' log ($out/inside.log):" >&2
  tail -n 40 "$out/inside.log" >&2
  echo "--- last lines of the console ($out/console.log):" >&2
  tail -n 20 "$out/console.log" >&2
  echo "system-test: see $out/results, $out/chroot.log, $out/inside.log, $out/guide.log, $out/journal.txt and $out/console.log" >&2
fi
finish "system-test $release" || exit 1
say "$release ($checks checks) passed in $(( $(date +%s) - start )) s"
