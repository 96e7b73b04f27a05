#!/usr/bin/env bash
# The container images as an operator runs them: both images built from
# this tree, the hub on a fresh volume with --read-only and a published
# port, a real client logging in, joining and chatting through it, the
# exporter reading the hub's page from the same volume, the orderly stop, a
# second run keeping the catalogue's edits, compose up and down; then a
# volume holding somebody else's database.db and a read-only volume; then
# the container guide's shell blocks as written (tests/container/guide.sh);
# then the real-binary tests against the hub image.
#
# Everything runs in a network namespace made for this run, so the port
# publishing's NAT rules and connection tracking stay out of the host's own
# tables. nsenter, not `ip netns exec`, enters it: the latter mounts a sysfs
# of its own, which hides the cgroup hierarchy that runc needs. podman's
# settings for this machine come from a containers.conf of the test's own.
# Every podman command that starts or stops a container runs inside the
# namespace too, since the one that stops a container removes its rules.
# Every container, volume, image, network and the namespace are removed at
# the end, whatever happened.
# Usage: tests/container/run.sh [WORKDIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work=${1:-$root/build/container}
mkdir -p "$work"
work="$(cd "$work" && pwd)"
id=solvantrix-ct-$$
tag=test-$$
hub_image=localhost/solvantrix-hub:$tag
exporter_image=localhost/solvantrix-hub-exporter:$tag
netns=$id
# The host side of the published ports, inside the namespace.
hub_port=37312
exporter_port=37313
client=$work/images/shared/solvantrix-client

# runc, since crun refuses this machine's hybrid cgroup layout; limits at or
# below the machine's own, since podman's default of 1048576 is refused.
nofile=$(ulimit -Hn)
[ "$nofile" = unlimited ] || [ "$nofile" -gt 4096 ] && nofile=4096
nproc=$(ulimit -Hu)
[ "$nproc" = unlimited ] || [ "$nproc" -gt 4096 ] && nproc=4096
cat >"$work/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
[engine]
runtime = "runc"
EOF
export CONTAINERS_CONF=$work/containers.conf

containers=() volumes=() networks=()
cleanup() {
  set +e
  exec 7>&- 8>&-
  [ -n "${chat_pids:-}" ] && kill $chat_pids 2>/dev/null && wait $chat_pids 2>/dev/null
  if [ -e "/run/netns/$netns" ]; then
    (cd "$root" && SOLVANTRIX_TAG=$tag in_ns podman-compose -p "$id" down -v >/dev/null 2>&1)
  fi
  # Taken down from inside the namespace, where their NAT rules are.
  # The real-binary tests' own containers, of a test that ended early, run
  # this run's image.
  for c in "${containers[@]}" $(podman ps -aq --filter "label=io.podman.compose.project=$id") \
    $(podman ps -aq --filter "ancestor=$hub_image"); do
    if [ -e "/run/netns/$netns" ]; then in_ns podman rm -f "$c"; else podman rm -f "$c"; fi >/dev/null 2>&1
  done
  for v in "${volumes[@]}" "${id}_data"; do podman volume rm -f "$v" >/dev/null 2>&1; done
  for n in "${networks[@]}" "${id}_default"; do podman network rm -f "$n" >/dev/null 2>&1; done
  podman rmi -f "$hub_image" "$exporter_image" >/dev/null 2>&1
  ip netns del "$netns" 2>/dev/null
}
. "$root/tests/lib/checks.sh"
on_exit cleanup
# A write to a client that has gone fails the check instead of killing the
# run before it.
trap '' PIPE

in_ns() { nsenter --net="/run/netns/$netns" "$@"; }
logs() { podman logs "$1" 2>&1; }
# (Whole outputs read first: a grep that stops early would break the pipe.)
has_log_line() {
  local text
  text=$(logs "$1")
  grep -qFx -- "$2" <<<"$text"
}
exit_code() { podman inspect --format '{{.State.ExitCode}}' "$1"; }
stopped() { [ "$(podman inspect --format '{{.State.Status}}' "$1")" = exited ]; }
volume_dir() { podman volume inspect --format '{{.Mountpoint}}' "$1"; }
new_volume() {
  podman volume create "$1" >/dev/null
  volumes+=("$1")
}
not_volume() { ! podman volume exists "$1"; }
metrics() { in_ns curl -fsS --max-time 5 "http://127.0.0.1:$1/metrics"; }
metric_is() {
  local text
  text=$(metrics "$1") && grep -qFx -- "$2" <<<"$text"
}

# The images, and the client, from this tree.
JOBS=${JOBS:-$(nproc)} "$root/scripts/build-images.sh" "$work/images" "$tag" | tee "$work/sizes.txt"
cmake --build "$work/images/shared" -j "${JOBS:-$(nproc)}" --target solvantrix-client >/dev/null
hub_size=$(podman image inspect --format '{{.Size}}' "$hub_image")
check hub_image_under_10_MB test "$hub_size" -lt 10000000

# Nothing in the hub's root but its programs, its share files, the user's
# names and the licence: no shell, no package manager.
same_text hub_image_root "$(printf '%s\n' ./ ./data/ ./etc/ ./etc/group ./etc/passwd ./usr/ ./usr/bin/ \
  ./usr/bin/solvantrix-hub ./usr/bin/solvantrix-hub-container ./usr/bin/solvantrix-hub-prepare ./usr/share/ \
  ./usr/share/doc/ ./usr/share/doc/solvantrix-hub/ ./usr/share/doc/solvantrix-hub/LICENSE \
  ./usr/share/solvantrix-hub/ ./usr/share/solvantrix-hub/catalogue.sql ./usr/share/solvantrix-hub/www/ \
  ./usr/share/solvantrix-hub/www/index.html ./usr/share/solvantrix-hub/www/status.xsl)" \
  "$(tar -tf "$work/images/hub-root.tar" | LC_ALL=C sort)"
same_text hub_image_config \
  "27312:27312 [/usr/bin/solvantrix-hub-container] map[/data:{}] map[27312/tcp:{}] MIT" \
  "$(podman image inspect --format '{{.Config.User}} {{.Config.Entrypoint}} {{.Config.Volumes}} {{.Config.ExposedPorts}} {{index .Labels "org.opencontainers.image.licenses"}}' "$hub_image")"
same_text exporter_image_licence MIT \
  "$(podman image inspect --format '{{index .Labels "org.opencontainers.image.licenses"}}' "$exporter_image")"

# The exporter's loader and libraries are the files of the Debian root it
# was given (build-images.sh), byte for byte, and the image's dpkg records
# are that root's, for the packages that hold them.
libroot=$(cat "$work/images/exporter-libroot")
exporter_root=$work/images/exporter-root
image_libraries() {
  (cd "$exporter_root" && find lib64 usr/lib -type f | LC_ALL=C sort | xargs sha256sum)
}
root_libraries() {
  local file real
  (cd "$exporter_root" && find lib64 usr/lib -type f | LC_ALL=C sort) | while read -r file; do
    real=$(chroot "$libroot" readlink -e "/$file") && (cd "$libroot" && sha256sum ".$real") |
      sed "s|  \.$real\$|  $file|"
  done
}
check exporter_has_libraries test "$(image_libraries | wc -l)" -ge 8
same_text exporter_libraries_are_the_roots "$(root_libraries)" "$(image_libraries)"
image_packages() { grep -E '^(Package|Version):' "$exporter_root/var/lib/dpkg/status"; }
root_packages() {
  image_packages | sed -n 's/^Package: //p' | while read -r package; do
    chroot "$libroot" dpkg-query -W -f='Package: ${Package}\nVersion: ${Version}\n' "$package"
  done
}
check exporter_records_packages grep -qx 'Package: libc6' "$exporter_root/var/lib/dpkg/status"
same_text exporter_packages_are_the_roots "$(root_packages)" "$(image_packages)"
check exporter_ships_copyrights test -s "$exporter_root/usr/share/doc/libc6/copyright"

ip netns add "$netns"
ip -n "$netns" link set lo up

# The hub on a fresh volume: the first-run step fills it, the hub listens.
new_volume "$id-data"
hub=$id-hub
containers+=("$hub")
in_ns podman run -d --name "$hub" --read-only -p "127.0.0.1:$hub_port:27312" -v "$id-data:/data" "$hub_image" >/dev/null
listening="Listening for Connections on TCP Port 27312."
check hub_starts within 20 has_log_line "$hub" "$listening"
same_text first_run_lines "Created database.db from /usr/share/solvantrix-hub/catalogue.sql.
Copied /usr/share/solvantrix-hub/www/index.html to www/index.html.
Copied /usr/share/solvantrix-hub/www/status.xsl to www/status.xsl.
$listening" "$(logs "$hub")"
data=$(volume_dir "$id-data")
check catalogue_in_volume test "$(sqlite3 "$data/database.db" "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;" | tr '\n' ' ')" = "bans crosslinks productids "
check catalogue_owned_by_user test "$(stat -c %u:%g "$data/database.db")" = 27312:27312
check www_in_volume cmp -s "$data/www/index.html" "$root/share/www/index.html"
check status_page_in_volume within 10 test -f "$data/www/status.xml"

# Ann and Bob log in and join through the published port; Bob's line
# reaches Ann, then Bob leaves. Connections arrive from the bridge's
# gateway, since the published port is translated to the container.
# The hub takes one connection per address, so Bob comes from an address
# of his own, straight to the container's.
gateway=$(in_ns ip -4 -o addr show | awk '$2 ~ /^cni-podman|^podman/ && !seen++ { sub(/\/.*/, "", $4); print $4 }')
hub_address=$(podman inspect --format '{{.NetworkSettings.IPAddress}}' "$hub")
ip -n "$netns" addr add 198.18.0.2/32 dev lo
ann="Ann (MAC: 02:00:00:00:00:0A - IP: $gateway)"
bob="Bob (MAC: 02:00:00:00:00:0B - IP: 198.18.0.2)"
rm -f "$work/ann.in" "$work/bob.in"
mkfifo "$work/ann.in" "$work/bob.in"
in_ns "$client" -p "$hub_port" -n Ann -m 02:00:00:00:00:0A chat Lobby <"$work/ann.in" >"$work/ann.out" 2>&1 &
chat_pids=$!
exec 7>"$work/ann.in"
check ann_joined within 20 has_log_line "$hub" "$ann joined ABCD12345 group Lobby."
in_ns "$client" -a "$hub_address" -p 27312 -s 198.18.0.2 -n Bob -m 02:00:00:00:00:0B chat Lobby <"$work/bob.in" >"$work/bob.out" 2>&1 &
bob_pid=$!
chat_pids="$chat_pids $bob_pid"
exec 8>"$work/bob.in"
check bob_joined within 20 has_log_line "$hub" "$bob joined ABCD12345 group Lobby."
echo "hello from the container test" >&8
check chat_reaches_ann within 10 grep -qFx "chat Bob: hello from the container test" "$work/ann.out"
exec 8>&-
wait "$bob_pid" || true
check bob_left within 10 has_log_line "$hub" "$bob stopped playing ABCD12345."
check page_lists_ann within 10 grep -qFx "$(printf '\t\t\t<user>Ann</user>')" "$data/www/status.xml"

# The exporter reads the page from the same volume, mounted read-only.
exporter=$id-exporter
containers+=("$exporter")
in_ns podman run -d --name "$exporter" --read-only -p "127.0.0.1:$exporter_port:27313" -v "$id-data:/data:ro" \
  "$exporter_image" >/dev/null
check exporter_up within 20 metric_is "$exporter_port" "solvantrix_hub_up 1"
check exporter_counts_ann metric_is "$exporter_port" "solvantrix_hub_users 1"
group_counted() {
  local text
  text=$(metrics "$exporter_port") && grep -qE '^solvantrix_hub_group_players\{game="[^"]*",group="Lobby"\} 1$' <<<"$text"
}
check exporter_counts_group group_counted
# It cannot see the hub's socket from its own namespace, so it does not say.
no_port_metric() {
  local text
  text=$(metrics "$exporter_port") && ! grep -q '^solvantrix_hub_port_listening' <<<"$text"
}
check exporter_no_port_lookup no_port_metric
in_ns podman stop -t 10 "$exporter" >/dev/null
check exporter_stops_with_0 test "$(exit_code "$exporter")" = 0

# The operator's edit of the catalogue, while the hub runs.
sqlite3 "$data/database.db" "INSERT INTO productids (id, name) VALUES ('WXYZ67890', 'Star Rally II');"

# podman stop: SIGTERM, the orderly shutdown, Ann told and taken down.
in_ns podman stop -t 20 "$hub" >/dev/null
same_text stop_lines "Shutting down... please wait.
$ann left ABCD12345 group Lobby.
$ann stopped playing ABCD12345.
Shutdown complete." "$(logs "$hub" | tail -n 4)"
check stop_exit_0 test "$(exit_code "$hub")" = 0
check ann_told_of_shutdown within 10 grep -q '^hub: ' "$work/ann.out"
exec 7>&-

# A second run on the same volume: nothing to prepare, the edit kept.
second=$id-hub2
containers+=("$second")
in_ns podman run -d --name "$second" --read-only -p "127.0.0.1:$hub_port:27312" -v "$id-data:/data" "$hub_image" >/dev/null
check second_run_starts within 20 has_log_line "$second" "$listening"
same_text second_run_lines "$listening" "$(logs "$second")"
check second_run_keeps_edit test "$(sqlite3 "$data/database.db" "SELECT name FROM productids WHERE id='WXYZ67890';")" = "Star Rally II"
check second_run_answers within 10 in_ns "$client" -p "$hub_port" -n Cat join Lobby
in_ns podman stop -t 20 "$second" >/dev/null
check second_run_exit_0 test "$(exit_code "$second")" = 0

# A volume holding a database.db that is no catalogue: the first-run step's
# refusal, a failed container, the file as it was.
new_volume "$id-foreign"
foreign=$(volume_dir "$id-foreign")
printf 'somebody else'"'"'s notes\n' >"$foreign/database.db"
chown 27312:27312 "$foreign" "$foreign/database.db"
cp "$foreign/database.db" "$work/foreign.db"
refused=$id-refused
containers+=("$refused")
in_ns podman run -d --name "$refused" --read-only -v "$id-foreign:/data" "$hub_image" >/dev/null
check refused_ends within 20 stopped "$refused"
same_text refusal_logged \
  "solvantrix-hub-prepare: database.db is not a product catalogue (file is not a database); refusing to touch it" \
  "$(logs "$refused")"
check refused_exit_1 test "$(exit_code "$refused")" = 1
check foreign_file_kept cmp -s "$foreign/database.db" "$work/foreign.db"
check foreign_volume_untouched test "$(ls -A "$foreign")" = database.db

# A volume mounted read-only: one clear line, then the end.
readonly_run=$id-readonly
containers+=("$readonly_run")
in_ns podman run -d --name "$readonly_run" --read-only -v "$id-data:/data:ro" "$hub_image" >/dev/null
check readonly_ends within 20 stopped "$readonly_run"
same_text readonly_line \
  "solvantrix-hub-container: /data is mounted read-only; the hub keeps its catalogue and status page there: mount the volume read-write" \
  "$(logs "$readonly_run")"
check readonly_exit_1 test "$(exit_code "$readonly_run")" = 1

# compose.yaml: up brings both, down takes them and the volume away. Its
# published ports are the defaults, free inside this namespace.
(cd "$root" && SOLVANTRIX_TAG=$tag in_ns podman-compose -p "$id" up -d >"$work/compose-up.log" 2>&1) ||
  { cat "$work/compose-up.log"; not_ok compose_up "podman-compose up failed"; }
compose_containers() { podman ps -a --filter "label=io.podman.compose.project=$id" --format '{{.Names}} {{.Status}}' | LC_ALL=C sort; }
both_up() { [ "$(compose_containers | grep -c ' Up ')" = 2 ]; }
check compose_up within 30 both_up
check compose_hub_answers within 20 in_ns "$client" -p 27312 -n Dan join Lobby
check compose_exporter_up within 20 metric_is 27313 "solvantrix_hub_up 1"
(cd "$root" && SOLVANTRIX_TAG=$tag in_ns podman-compose -p "$id" down -v >"$work/compose-down.log" 2>&1) ||
  { cat "$work/compose-down.log"; not_ok compose_down "podman-compose down failed"; }
same_text compose_down_removes_containers "" "$(compose_containers)"
check compose_down_removes_volume not_volume "${id}_data"

# The container guide, block by block as written, in a namespace and a
# podman store of its own (tests/container/guide.sh); its results count here.
guide_results=$work/guide-results
: >"$guide_results"
bash "$root/tests/container/guide.sh" "$work/guide" "$hub_image" "$exporter_image" "$guide_results" || true
while IFS= read -r line; do
  case "$line" in
    "ok "*) ok "${line#ok }" ;;
    "not ok "*) not_ok "${line#not ok }" "see $work/guide/guide.log" ;;
    *) echo "$line" ;;
  esac
done <"$guide_results"
check guide_containers_ran grep -q '^# docs/containers.md: ran [1-9][0-9]* of ' "$guide_results"

# The real-binary tests, the same binaries and exact-bytes checks as on
# this machine, against the hub image (tests/support/hub_target.h). Left
# out: the two cases that start the hub in a folder without its files, where
# the image's entry point fills the folder first and says so.
e2e_build=$work/e2e
e2e_tests=(e2e_spine_tests e2e_capacity_tests e2e_login_tests e2e_groups_tests e2e_session_tests client_e2e_tests)
cmake -S "$root" -B "$e2e_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$e2e_build" -j "${JOBS:-$(nproc)}" --target "${e2e_tests[@]}" >"$work/e2e-build.log" 2>&1 ||
  { tail -n 30 "$work/e2e-build.log"; not_ok e2e_build "see $work/e2e-build.log"; }
check real_binary_tests_against_the_hub_image in_ns env SOLVANTRIX_TEST_TARGET="container:$hub_image" \
  bash -c 'cd "$1" && ctest --output-on-failure -j "$2" \
    -R "^(Spine|Signals/StopSignal|Login|Endings/GoneMember|Session|ClientAgainstHub)\." \
    -E "^(Login\.RealCatalogueRegistersAnUnknownCodeOnceAndCloseStopsPlaying|Spine\.PortHeldByAnotherListenerEndsTheHubWithStatusOneAndTheReason)\$"' \
  - "$e2e_build" "${JOBS:-$(nproc)}"

sed 's/^/# /' "$work/sizes.txt"
finish "container test"
