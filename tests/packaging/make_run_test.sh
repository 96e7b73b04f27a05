#!/usr/bin/env bash
# `make run`'s script on a copy of the tree's scripts and share files, with
# the test build's programs: its first screen (as the README shows it), a login, the dashboard beside
# the metrics, and an orderly stop on Ctrl-C (to the process group) and on
# SIGTERM (to the script alone). As root: the hub and the exporter run as
# the given user, never as root, and a run/ of another owner is refused.
# Usage: make_run_test.sh SOURCE_DIR BUILD_DIR
set -u
source_dir=$1
build=$2
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
mkdir -p "$work/tree/scripts"
cp "$source_dir/scripts/run-hub.sh" "$source_dir/scripts/client-hint.sh" "$work/tree/scripts/"
cp -r "$source_dir/share" "$work/tree/share"
# The client hint for a table of listens: a hub on every address is reached
# on 127.0.0.1, a hub on one address there, the default with no options.
while read -r listen options; do
  expected="  try it from a second terminal:  build/release/solvantrix-client ${options:+$options }-n Tester chat Lobby"
  said=$("$work/tree/scripts/client-hint.sh" build/release/solvantrix-client "$listen")
  [ "$said" = "$expected" ] || fail "client hint for $listen: $said"
done <<'LISTENS'
0.0.0.0:27312
0.0.0.0:27400 -a 127.0.0.1 -p 27400
127.0.0.1:27312 -a 127.0.0.1 -p 27312
127.0.0.2:27400 -a 127.0.0.2 -p 27400
192.0.2.10:27312 -a 192.0.2.10 -p 27312
LISTENS

# Ports that were free a moment ago, on 127.0.0.1.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
hub_port=$(free_port)
exporter_port=$(free_port)
user=$(id -un)
[ "$(id -u)" -ne 0 ] || user=nobody
uid=$(id -u "$user")
# The hub's user must reach this build's programs: a clone below a directory
# closed to others (mktemp -d makes one) cannot show this script's run.
if ! setpriv --reuid="$uid" --regid="$(id -g "$user")" --clear-groups test -x "$build/solvantrix-hub"; then
  echo "SKIP $user cannot reach $build (a directory above it is closed to other users)"
  exit 77
fi

# start NAME: the script in a session of its own; its pid in $run, output in $work/NAME.out.
start() {
  SOLVANTRIX_RUN_USER=$user SOLVANTRIX_RUN_HUB_LISTEN=127.0.0.1:$hub_port \
    SOLVANTRIX_RUN_EXPORTER_LISTEN=127.0.0.1:$exporter_port \
    setsid bash "$work/tree/scripts/run-hub.sh" "$build" >"$work/$1.out" 2>&1 </dev/null &
  run=$!
  pids+=("$run")
}
# within SECONDS COMMAND...
within() {
  local end=$(($(date +%s) + $1)); shift
  until "$@"; do [ "$(date +%s)" -ge "$end" ] && return 1; sleep 0.1; done
}
said() { grep -qFx -- "$2" "$work/$1.out"; }
# The pids of the hub and the exporter, in the script's process group.
program_pid() { ps -o pid=,args= -g "$run" | awk -v c="/$1" 'substr($2, length($2) - length(c) + 1) == c { print $1 }'; }
# finished SECONDS: the script ends within the time; its status in $status.
finished() {
  local end=$(($(date +%s) + $1))
  while kill -0 "$run" 2>/dev/null; do [ "$(date +%s)" -ge "$end" ] && { status=timeout; return; }; sleep 0.1; done
  wait "$run"; status=$?
}
shutdown_in_order() {
  [ "$(tail -n 2 "$work/$1.out")" = "$(printf 'Shutting down... please wait.\nShutdown complete.')" ] ||
    fail "$1: last lines: $(tail -n 3 "$work/$1.out")"
  [ -z "$(ps -o pid= -g "$run")" ] || fail "$1: left running: $(ps -o pid=,comm= -g "$run")"
}

start first
within 30 said first "Listening for Connections on TCP Port $hub_port." || fail "first: hub not listening: $(cat "$work/first.out")"
# The first screen as the README shows it (a user's, on the default ports),
# with this run's ports, build directory and user.
screen=$(awk '/^    make run: the hub listens/ { n = 3 } n > 0 { print substr($0, 5); n-- }' "$source_dir/README.md" |
  sed -e "s|0\.0\.0\.0:27312|127.0.0.1:$hub_port|; s|127\.0\.0\.1:27313|127.0.0.1:$exporter_port|" \
      -e "s|build/release/solvantrix-client|$build/solvantrix-client -a 127.0.0.1 -p $hub_port|")
[ "$(printf '%s\n' "$screen" | wc -l)" = 3 ] || fail "README.md shows no three-line first screen of make run: $screen"
[ "$(id -u)" -ne 0 ] || screen=${screen/in run\/;/in run\/ as user $user;}
[ "$(grep -A2 '^make run: the hub listens' "$work/first.out")" = "$screen" ] || fail "first screen: $(cat "$work/first.out")"
said first "Created database.db from ../share/catalogue.sql." || fail "first: no catalogue made"
for program in solvantrix-hub solvantrix-hub-exporter; do
  pid=$(program_pid "$program")
  [ -n "$pid" ] && [ "$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")" = "$uid" ] ||
    fail "$program (pid '$pid') does not run as $user"
done
[ "$(stat -c %U "$work/tree/run")" = "$user" ] || fail "run/ belongs to $(stat -c %U "$work/tree/run")"
"$build/solvantrix-client" -a 127.0.0.1 -p "$hub_port" -n Tester join Lobby >/dev/null ||
  fail "the client's join failed"
within 10 grep -qE '^Tester \(MAC: [0-9A-F:]+ - IP: 127\.0\.0\.1\) joined ABCD12345 group Lobby\.$' "$work/first.out" ||
  fail "no join in the hub's output"
curl -fsS "http://127.0.0.1:$exporter_port/" | cmp -s - "$source_dir/share/www/index.html" || fail "the dashboard is not index.html"
curl -fsS "http://127.0.0.1:$exporter_port/metrics" | grep -qx 'solvantrix_hub_port_listening 1' ||
  fail "the exporter does not see the hub's port"
kill -INT -- "-$run"
finished 20
[ "$status" = 0 ] || fail "Ctrl-C: exit status $status"
shutdown_in_order first

# SIGTERM to the script alone reaches the hub.
start second
within 30 said second "Listening for Connections on TCP Port $hub_port." || fail "second: hub not listening: $(cat "$work/second.out")"
kill -TERM "$run"
finished 20
[ "$status" = 0 ] || fail "SIGTERM: exit status $status"
shutdown_in_order second

if [ "$(id -u)" -eq 0 ]; then
  chown root "$work/tree/run"
  start other
  finished 20
  [ "$status" = 1 ] || fail "run/ of root: exit status $status"
  [ "$(cat "$work/other.out")" = "make run: run/ belongs to root, not to $user; remove it and run again" ] ||
    fail "run/ of root: said $(cat "$work/other.out")"
fi

# A tree that the user cannot reach from / (a clone in root's own home) is
# refused with what to do instead, before anything is made.
if [ "$(id -u)" -eq 0 ]; then
  mkdir -m 700 "$work/home"
  mkdir -m 755 "$work/home/tree"
  cp -r "$work/tree/scripts" "$work/tree/share" "$work/home/tree/"
  SOLVANTRIX_RUN_USER=$user bash "$work/home/tree/scripts/run-hub.sh" "$build" >"$work/closed.out" 2>&1 </dev/null
  status=$?
  [ "$status" = 1 ] || fail "tree in a closed home: exit status $status"
  [ "$(cat "$work/closed.out")" = "make run: $user cannot reach $work/home/tree (a directory above it is closed to other users, as root's home is); clone the tree where others may enter, such as /srv or /opt, and run again" ] ||
    fail "tree in a closed home: said $(cat "$work/closed.out")"
  [ ! -e "$work/home/tree/run/database.db" ] || fail "tree in a closed home: a catalogue was made"
fi

[ "$failures" = 0 ] && echo "make run's script: all checks passed"
exit $((failures > 0))
