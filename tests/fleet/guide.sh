#!/usr/bin/env bash
# The fleet section of the proxy guide (docs/proxy.md), run as an operator
# copies it, block by block in the order written, with tests/system/guide.sh,
# as root on the fleet test's proxy machine, once the test's own HAProxy has
# gone from it and its hubs are up. The guide's paths are used as written:
# the machine gets a filesystem of its own over the host's (a mount
# namespace whose /etc, /usr and /var/lib are overlays that keep every write
# in this run's directory, and whose /root and /run are empty tmpfs), so
# nothing of the host changes. In it are what installing the package would
# have put there (the fleet tool, the client, the share files and the
# shipped fleet file), the fleet file as the operator edits it (the shipped
# one through the declared table) and, for a machine without systemd, a
# stand-in that starts HAProxy as Debian's unit does. That HAProxy is
# stopped by its pid at the end.
# Prints the runner's "ok"/"not ok" lines and its count; exits 1 when a
# block or a check failed.
# Usage: tests/fleet/guide.sh WORK   (the fleet test's directory, with its env)
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
WORK=${1:?usage: guide.sh WORK}
# shellcheck source=/dev/null
. "$WORK/env"
dir=$WORK/guide
mkdir -p "$dir"
grep -v '^#' "$source_dir/tests/fleet/guide-substitutions" >"$dir/substitutions"

# The package's files, where it installs them, in the overlays' upper layers.
for layer in etc usr var-lib; do mkdir -p "$dir/$layer-upper" "$dir/$layer-work"; done
install -D -m 755 "$BUILD/solvantrix-hub-fleet" "$dir/usr-upper/bin/solvantrix-hub-fleet"
install -D -m 755 "$BUILD/solvantrix-client" "$dir/usr-upper/bin/solvantrix-client"
install -D -m 644 "$source_dir/share/catalogue.sql" "$dir/usr-upper/share/solvantrix-hub/catalogue.sql"
cp -r "$source_dir/share/fleet" "$dir/usr-upper/share/solvantrix-hub/fleet"
# The operator's edit: the shipped fleet file with the test's hubs.
install -D -m 644 "$source_dir/share/fleet/fleet.conf" "$dir/etc-upper/solvantrix-hub/fleet.conf"
while IFS=$'\t' read -r from to; do
  FROM=$from TO=$to perl -pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/g' "$dir/etc-upper/solvantrix-hub/fleet.conf"
done <"$dir/substitutions"

# HAProxy as Debian's unit starts it (haproxy.service: its environment file,
# the pid file and the master socket), but in the background and without
# systemd's notification; a running one is stopped first.
cat >"$dir/restart-haproxy" <<'STANDIN'
#!/bin/bash
set -eu
CONFIG=/etc/haproxy/haproxy.cfg PIDFILE=/run/haproxy.pid EXTRAOPTS="-S /run/haproxy-master.sock"
while IFS='=' read -r key value; do
  value=${value#\"} value=${value%\"}
  case $key in CONFIG) CONFIG=$value ;; PIDFILE) PIDFILE=$value ;; EXTRAOPTS) EXTRAOPTS=$value ;; esac
done < <(grep -E '^[A-Z]+=' /etc/default/haproxy 2>/dev/null)
if [ -s "$PIDFILE" ] && kill -TERM "$(cat "$PIDFILE")" 2>/dev/null; then
  while kill -0 "$(cat "$PIDFILE")" 2>/dev/null; do sleep 0.05; done
fi
rm -f "$PIDFILE"
# shellcheck disable=SC2086
setsid /usr/sbin/haproxy -W -f "$CONFIG" -p "$PIDFILE" $EXTRAOPTS >>/run/fleet-guide/haproxy.log 2>&1 </dev/null &
for _ in $(seq 200); do [ -s "$PIDFILE" ] && exit 0; sleep 0.05; done
echo "HAProxy did not start; see /run/fleet-guide/haproxy.log" >&2
exit 1
STANDIN
chmod 755 "$dir/restart-haproxy"

# The machine's filesystem: a mount namespace held by a process of its own
# in the proxy machine's network namespace.
ip netns exec "$PREFIX-proxy" unshare --mount --propagation private sleep 100000 &
holder=$!
echo "$holder" >"$WORK/guide-mnt.pid"
for _ in $(seq 100); do
  [ "$(cat "/proc/$holder/comm" 2>/dev/null)" = sleep ] &&
    [ "$(readlink "/proc/$holder/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ] && break
  sleep 0.02
done
on_machine() { nsenter -t "$holder" -m -n -- "$@"; }
on_machine sh -e -c '
  d=$1
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$d/etc-upper,workdir=$d/etc-work" /etc
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$d/usr-upper,workdir=$d/usr-work" /usr
  mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$d/var-lib-upper,workdir=$d/var-lib-work" /var/lib
  mount -t tmpfs -o mode=0700 tmpfs /root
  mount -t tmpfs -o mode=0755 tmpfs /run
  # What Debian'\''s tmpfiles make at boot for HAProxy (haproxy.conf there).
  install -d -m 2775 -o haproxy -g haproxy /run/haproxy
  install -d -m 755 /run/fleet-guide
  install -m 755 "$d/restart-haproxy" /run/fleet-guide/restart-haproxy
' sh "$dir" || { echo "not ok fleet_guide_machine: cannot make the proxy machine's filesystem"; exit 1; }

: >"$dir/results"
on_machine env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  GUIDE_MACHINES=fleet bash "$source_dir/tests/system/guide.sh" "$source_dir/docs/proxy.md" "docs/proxy.md (fleet)" \
  /root "$dir/results" "$dir/guide.log" "$dir/substitutions"
status=$?

cp "/proc/$holder/root/run/fleet-guide/haproxy.log" "$dir/" 2>/dev/null
# The guide's HAProxy, by its pid, then the machine.
if pid=$(cat "/proc/$holder/root/run/haproxy.pid" 2>/dev/null) && [ -n "$pid" ]; then
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
fi
kill -TERM "$holder"
wait "$holder" 2>/dev/null
rm -f "$WORK/guide-mnt.pid"
cat "$dir/results"
# A section that lost its mark would run nothing, and pass.
if ! grep -q '^# docs/proxy.md (fleet): ran [1-9][0-9]* of ' "$dir/results"; then
  echo "not ok fleet_guide_ran: no block of the fleet section ran"
  status=1
fi
[ "$status" = 0 ] || echo "# the fleet guide's log: $dir/guide.log"
exit "$status"
