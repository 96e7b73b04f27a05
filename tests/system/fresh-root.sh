#!/usr/bin/env bash
# `make run` (and, with --test, `make test`) on a fresh Debian root that
# holds only what such a machine ships (make, git, a compiler, sudo), from a
# clone of this tree's HEAD: as root, or as a user who has sudo. make run
# must install its packages, serve a login with the hub not running as
# uid 0, and stop in order on Ctrl-C. The root is used through a copy.
# Usage: fresh-root.sh ROOT WORKDIR root|user [--test]
set -euo pipefail
tree="$(cd "$(dirname "$0")/../.." && pwd)"
src_root=${1:?usage: fresh-root.sh ROOT WORKDIR root|user [--test]}
work=${2:?usage}
who=${3:?usage}
also_test=${4:-}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cp -a "$src_root" "$work/root"
# Root's clone in /srv, where the user that runs the hub may enter; a
# user's in his home.
src=/srv/solvantrix-hub
[ "$who" = root ] || src=/home/tester/solvantrix-hub
[ "$who" = root ] || chroot "$work/root" useradd -m -s /bin/bash tester
git clone -q --no-hardlinks "$tree" "$work/root$src"
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
if [ "$who" = user ]; then
  echo 'tester ALL=(ALL) NOPASSWD: ALL' >"$work/root/etc/sudoers.d/tester"
  chroot "$work/root" chown -R tester: "$src"
  as='runuser -u tester --'
else
  as=
fi
cat >"$work/root/fresh.sh" <<SCRIPT
#!/bin/bash
set -u
cd $src
setsid $as make run JOBS=\${JOBS:-4} >/run.out 2>&1 </dev/null &
run=\$!
for _ in \$(seq 1800); do grep -q '^Listening for Connections on TCP Port 27312.\$' /run.out && break; sleep 1; done
build/release/solvantrix-client -n Tester join Lobby
sleep 1
ps -o uid=,args= -g \$run
kill -INT -- -\$run
wait \$run
echo "make run exit status \$?"
if [ "$also_test" = --test ]; then
  $as make test JOBS=\${JOBS:-4} >/test.out 2>&1
  echo "make test exit status \$?"
fi
SCRIPT
chmod 755 "$work/root/fresh.sh"
unshare --mount --propagation private /bin/sh -c '
  mount -t proc proc "$1/proc"
  mount --rbind /dev "$1/dev"
  mount -t tmpfs tmpfs "$1/run"
  exec chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 TERM=dumb /fresh.sh
' sh "$work/root" >"$work/fresh.log" 2>&1 || true
cp "$work/root/run.out" "$work/run.out" 2>/dev/null || true
cp "$work/root/test.out" "$work/test.out" 2>/dev/null || true
cat "$work/fresh.log"
