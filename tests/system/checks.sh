# The checks' common helpers, for inside.sh (the booted system) and
# chroot.sh (a chroot without systemd). Each check appends "ok NAME" or
# "not ok NAME: WHY" to $results; the host reads the file back.
: >"$results"
{ read -r v1; read -r v2; } </systest/versions
export DEBIAN_FRONTEND=noninteractive

# Each line reaches the disk at once, so a run that the host cuts short
# still shows how far it got.
record() {
  echo "$1" >>"$results"
  sync "$results"
}
ok() { record "ok $1"; }
not_ok() { record "not ok $1: $2"; }
note() { record "# $*"; }
# check NAME COMMAND...: records whether the command succeeds.
check() {
  local name=$1
  shift
  if "$@"; then ok "$name"; else not_ok "$name" "$*"; fi
}
# within SECONDS COMMAND...: retries the command until it succeeds or the time is up.
within() {
  local end=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.5
  done
}
not() { ! "$@"; }
same() { [ "$1" = "$2" ]; }
greater() { [ "$1" -gt "$2" ]; }

hub_lines() { journalctl -u solvantrix-hub -o cat --no-pager; }
has_line() { hub_lines | grep -qFx -- "$1"; }
count_lines() { hub_lines | grep -cFx -- "$1"; }
more_lines_than() { greater "$(count_lines "$1")" "$2"; }
property() { systemctl show -P "$1" solvantrix-hub; }
is_active() { same "$(systemctl is-active solvantrix-hub)" active; }
install_debs() { apt-get install -y --no-install-recommends "$@" </dev/null; }
sum() { sha256sum <"$1"; }
catalogue_name() { sqlite3 "$db" "SELECT name FROM productids WHERE id='$1';"; }
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }

