#!/usr/bin/env bash
# `make run`: this tree's hub in the foreground in run/, with the exporter
# beside it serving the dashboard and the metrics; Ctrl-C (or SIGTERM) stops
# both, the hub in order. As root, both run as a dedicated system user that
# owns run/, never as root: the hub faces the network.
# Usage: run-hub.sh BUILDDIR
# SOLVANTRIX_RUN_HUB_LISTEN, SOLVANTRIX_RUN_EXPORTER_LISTEN: where they
# listen (default 0.0.0.0:27312 and 127.0.0.1:27313). SOLVANTRIX_RUN_USER:
# the user root runs them as (default solvantrix-run, made when missing).
set -euo pipefail
say() { printf 'make run: %s\n' "$*"; }
die() { printf 'make run: %s\n' "$*" >&2; exit 1; }
tree=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: run-hub.sh BUILDDIR}
# The programs and share files are named from run/, where everything runs:
# relative to it they are reached without searching the directories above
# the tree (a clone in root's own home, say, which the user may not enter).
case "$build" in /*) ;; *) build="../$build" ;; esac
share=../share
hub_listen=${SOLVANTRIX_RUN_HUB_LISTEN:-0.0.0.0:27312}
exporter_listen=${SOLVANTRIX_RUN_EXPORTER_LISTEN:-127.0.0.1:27313}
run_dir="$tree/run"
user=${SOLVANTRIX_RUN_USER:-solvantrix-run}

# as_user COMMAND...: runs it as the user that runs the hub.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  if ! getent passwd "$user" >/dev/null; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
    say "made the system user $user to run the hub as"
  fi
  group=$(id -gn "$user")
  [ ! -L "$run_dir" ] || die "run/ is a symbolic link; remove it and run again"
  if [ ! -e "$run_dir" ]; then
    mkdir -m 755 "$run_dir"
    chown "$user:$group" "$run_dir"
  fi
  # Only a run/ of its own: root changes nothing that another user made.
  owner=$(stat -c %U "$run_dir")
  [ "$owner" = "$user" ] || die "run/ belongs to $owner, not to $user; remove it and run again"
  as_user=(setpriv --reuid="$user" --regid="$group" --init-groups --inh-caps=-all --no-new-privs --)
else
  mkdir -p "$run_dir"
fi
# The catalogue is opened by its full path (SQLite makes it one), so the
# user must be able to reach the tree from /.
if [ "${#as_user[@]}" -gt 0 ] && ! "${as_user[@]}" test -x "$tree" -a -r "$tree/share/catalogue.sql"; then
  die "$user cannot reach $tree (a directory above it is closed to other users, as root's home is); clone the tree where others may enter, such as /srv or /opt, and run again"
fi
cd "$run_dir"
"${as_user[@]}" "$build/solvantrix-hub-prepare" --share "$share" .

# The exporter's output goes to run/exporter.log, opened as the user, so a
# link planted there sends nothing of root's elsewhere.
"${as_user[@]}" bash -c 'exec "$@" >exporter.log 2>&1' exporter "$build/solvantrix-hub-exporter" \
  --listen "$exporter_listen" --hub-listen "$hub_listen" --status www/status.xml --www www &
exporter=$!
dashboard="http://$exporter_listen/"
for _ in $(seq 50); do
  grep -q '^solvantrix-hub-exporter: serving the dashboard' exporter.log 2>/dev/null && break
  kill -0 "$exporter" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^solvantrix-hub-exporter: serving the dashboard' exporter.log 2>/dev/null; then
  say "the exporter did not start: $(head -n 1 exporter.log 2>/dev/null); the page is run/www/status.xml"
  dashboard="(none: see run/exporter.log)"
fi
stop_exporter() {
  kill "$exporter" 2>/dev/null || true
  wait "$exporter" 2>/dev/null || true
}
trap stop_exporter EXIT

cat <<EOF
make run: the hub listens on $hub_listen, in run/${as_user:+ as user $user}; Ctrl-C stops it.
  dashboard:  $dashboard  (metrics at /metrics; the page is run/www/status.xml)
$("$tree/scripts/client-hint.sh" "${build#../}/solvantrix-client" "$hub_listen")
EOF
# Ctrl-C reaches the hub itself (same process group); SIGTERM to this
# script is passed on to it. Either way the hub's shutdown is waited for,
# then the exporter is stopped, and the hub's exit status is the script's.
"${as_user[@]}" "$build/solvantrix-hub" --listen "$hub_listen" &
hub=$!
trap 'true' INT
trap 'kill -TERM "$hub" 2>/dev/null || true' TERM
while kill -0 "$hub" 2>/dev/null; do wait "$hub" || true; done
status=0
wait "$hub" || status=$?
exit "$status"
