#!/bin/bash
# Runs at boot inside the test system, as root with systemd as PID 1: installs,
# uses, upgrades, removes and purges the packages as an operator would. Each
# check appends "ok NAME" or "not ok NAME: WHY" to /systest/results, "done"
# ends a complete run; the host reads the file back from the disk image.
# /systest/checks says which: "full", or "short" (no upgrade, no nginx, no
# catalogue that is not one) for a release whose packages were built elsewhere.
set -u
results=/systest/results
state=/var/lib/solvantrix-hub
db=$state/database.db
. /systest/checks.sh
. /systest/instances.sh
checks=$(cat /systest/checks)
full() { [ "$checks" = full ]; }
set -x

listening="Listening for Connections on TCP Port 27312."
tag() { echo "$1 (MAC: 02:00:7F:00:00:01 - IP: 127.0.0.1)"; }
refusal="solvantrix-hub-prepare: database.db is not a product catalogue (file is not a database); refusing to touch it"

# chat_client NAME GROUP: a client that logs in and sits in GROUP, its input
# held open on descriptor 7 and its output in /systest/NAME.out.
chat_client() {
  rm -f /systest/chat.in
  mkfifo /systest/chat.in
  solvantrix-client -n "$1" chat "$2" </systest/chat.in >"/systest/$1.out" 2>&1 &
  client=$!
  exec 7>/systest/chat.in
}
end_client() {
  exec 7>&-
  kill "$client" 2>/dev/null
  wait "$client" 2>/dev/null
}

check booted_with_systemd same "$(cat /proc/1/comm)" systemd

# Install: enabled, started, the catalogue made by the first-run step.
check install_succeeds install_debs "/systest/v1/solvantrix-hub_${v1}_amd64.deb" "/systest/v1/solvantrix-client_${v1}_amd64.deb" \
  "/systest/v1/solvantrix-hub-exporter_${v1}_amd64.deb"
check install_enabled same "$(systemctl is-enabled solvantrix-hub)" enabled
check install_active within 30 is_active
check install_start_logged within 10 has_line "$listening"
check install_made_catalogue has_line "Created database.db from /usr/share/solvantrix-hub/catalogue.sql."
check catalogue_is_sqlite sqlite3 "$db" "SELECT count(*) FROM productids; SELECT count(*) FROM crosslinks;"
check www_prepared test -f "$state/www/index.html" -a -f "$state/www/status.xsl"
pid=$(property MainPID)
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
check dynamic_user test "$uid" -ge 61184 -a "$uid" -le 65519
check state_linked_to_private same "$(readlink "$state")" private/solvantrix-hub
# The service's own: on disk (systemd 252), or, where systemd keeps a dynamic
# user's state owned by nobody on disk and maps it through an ID-mapped mount
# (systemd 257), as the service sees it in its own mount namespace.
owned_by_service() {
  same "$(stat -c %u "$1")" "$uid" || same "$(nsenter -t "$pid" -m stat -c %u "$1")" "$uid"
}
check catalogue_owned_by_service owned_by_service "$db"
check no_new_privileges grep -qx 'NoNewPrivs:[[:space:]]*1' "/proc/$pid/status"
check seccomp_filter grep -qx 'Seccomp:[[:space:]]*2' "/proc/$pid/status"
exposure=$(systemd-analyze security --no-pager solvantrix-hub 2>&1 |
  sed -n 's/.*Overall exposure level for solvantrix-hub.service: \([0-9.]*\).*/\1/p')
note "systemd-analyze security solvantrix-hub: ${exposure:-no rating}"
check security_exposure_at_most_1_5 awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 1.5) }'

# The operators' control socket: made by systemd for root and the group the
# package makes, mode 0660, and handed to the hub. Root and a member of the
# group get their answers; another user cannot connect.
control=/run/solvantrix-hub/control.sock
check operators_group getent group solvantrix-hub-admin
useradd --create-home hubop
useradd --create-home outsider
# As docs/moderation.md adds an operator.
usermod --append --groups solvantrix-hub-admin hubop
as_user() { local who=$1; shift; setpriv --reuid="$who" --regid="$who" --init-groups "$@"; }
# What solvantrix-hub-ctl run as the user writes on standard error alone,
# without this script's trace.
ctl_error_of() { { set +x; } 2>/dev/null; as_user "$@" 2>&1 >/dev/null; }
check control_socket_mode same "$(stat -c '%A %U %G' "$control")" "srw-rw---- root solvantrix-hub-admin"
check control_socket_handed_over same "$(systemctl is-active solvantrix-hub.socket)" active
check ctl_show_info same "$(solvantrix-hub-ctl show info | sed -n '3p;6p' | tr '\n' ' ')" "users: 0 draining: no "
check ctl_member_show_info same "$(as_user hubop solvantrix-hub-ctl show info | sed -n '3p;6p' | tr '\n' ' ')" "users: 0 draining: no "
check ctl_outsider_refused same "$(ctl_error_of outsider solvantrix-hub-ctl show info)" \
  "solvantrix-hub-ctl: cannot connect to '$control': Permission denied"
check ctl_nobody_refused not setpriv --reuid=65534 --regid=65534 --clear-groups solvantrix-hub-ctl show games
check ctl_drain_logged sh -c 'solvantrix-hub-ctl drain on && solvantrix-hub-ctl drain off'
check ctl_drain_line within 10 has_line "Operator uid 0 turned draining on."

# The exporter: enabled and started with its package, the hub's www/ read
# through its read-only bind mount, as hardened as the hub.
exporter_active() { same "$(systemctl is-active solvantrix-hub-exporter)" active; }
metrics() { curl -fsS --max-time 5 http://127.0.0.1:27313/metrics; }
metric_is() { metrics | grep -qFx "$1 $2"; }
check exporter_enabled same "$(systemctl is-enabled solvantrix-hub-exporter)" enabled
check exporter_active within 30 exporter_active
check exporter_reads_page within 20 metric_is solvantrix_hub_up 1
# Inside its sandbox it still sees the hub's listening socket.
check exporter_sees_hub_port within 20 metric_is solvantrix_hub_port_listening 1
exporter_uid=$(awk '/^Uid:/ { print $2 }' "/proc/$(systemctl show -P MainPID solvantrix-hub-exporter)/status")
check exporter_dynamic_user test "$exporter_uid" -ge 61184 -a "$exporter_uid" -le 65519
exposure=$(systemd-analyze security --no-pager solvantrix-hub-exporter 2>&1 |
  sed -n 's/.*Overall exposure level for solvantrix-hub-exporter.service: \([0-9.]*\).*/\1/p')
note "systemd-analyze security solvantrix-hub-exporter: ${exposure:-no rating}"
check exporter_exposure_at_most_1_5 awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 1.5) }'
# It asks the control socket too, as a member of the operators' group: a
# drain that a member turns on shows in its metrics, and so does its end.
check exporter_control_up within 20 metric_is solvantrix_hub_control_up 1
check exporter_not_draining metric_is solvantrix_hub_draining 0
check exporter_no_bans metric_is solvantrix_hub_bans 0
check ctl_member_drain_on same "$(as_user hubop solvantrix-hub-ctl drain on)" "Draining is on."
check exporter_shows_draining within 20 metric_is solvantrix_hub_draining 1
# The hub sees only its own user and root (PrivateUsers=yes): any other
# operator's uid is the overflow uid.
check ctl_member_drain_line within 10 has_line "Operator uid 65534 turned draining on."
check ctl_member_drain_off same "$(as_user hubop solvantrix-hub-ctl drain off)" "Draining is off."
check exporter_shows_drain_ended within 20 metric_is solvantrix_hub_draining 0

# A login from inside: its line in the journal, the player on the page.
chat_client Tester Lobby
check login_logged within 20 has_line "$(tag Tester) started playing ABCD12345."
check page_lists_player within 10 grep -qFx "$(printf '\t\t\t<user>Tester</user>')" "$state/www/status.xml"
check exporter_counts_player within 10 metric_is solvantrix_hub_users 1
group_counted() { metrics | grep -qE '^solvantrix_hub_group_players\{game="[^"]*",group="Lobby"\} 1$'; }
check exporter_counts_group within 10 group_counted

# Two more hubs and their exporters beside these.
start_instances

# Stop: the orderly shutdown lines, the notice to the member.
shutdown_lines() {
  same "$(journalctl _PID="$pid" -o cat --no-pager | tail -n 4)" "$(printf '%s\n' \
    'Shutting down... please wait.' \
    "$(tag Tester) left ABCD12345 group Lobby." \
    "$(tag Tester) stopped playing ABCD12345." \
    'Shutdown complete.')"
}
systemctl stop solvantrix-hub
check stop_clean same "$(systemctl is-active solvantrix-hub) $(property Result)" "inactive success"
# The exporter watches this hub alone: it stops with it, and starts with it.
check stop_takes_exporter not exporter_active
# The control socket goes with the hub, and no connection starts it again.
check stop_takes_control_socket same "$(systemctl is-active solvantrix-hub.socket)" inactive
check stop_removes_control_socket not test -e "$control"
check stop_shutdown_lines within 10 shutdown_lines
check stop_member_notified within 10 grep -qFx "hub: SOLVANTRIX HUB IS SHUTTING DOWN!" /systest/Tester.out
end_client

# Upgrade: restarted, the operator's row and edited page kept.
systemctl start solvantrix-hub
check restart_active within 30 is_active
check start_brings_exporter within 30 exporter_active
sqlite3 "$db" "INSERT INTO productids(id, name) VALUES('WXYZ67890', 'Star Rally II');"
echo '<!-- edited by the operator -->' >>"$state/www/index.html"
index_sum=$(sum "$state/www/index.html")
invocation=$(property InvocationID)
starts=$(count_lines "$listening")
record_instance_invocations
restarted() { is_active && not same "$(property InvocationID)" "$invocation"; }
exporter_invocation=$(systemctl show -P InvocationID solvantrix-hub-exporter)
if full; then
check upgrade_succeeds install_debs "/systest/v2/solvantrix-hub_${v2}_amd64.deb" "/systest/v2/solvantrix-client_${v2}_amd64.deb" \
  "/systest/v2/solvantrix-hub-exporter_${v2}_amd64.deb"
check upgrade_version same "$(dpkg-query -W -f='${Version}' solvantrix-hub)" "$v2"
check upgrade_restarted within 30 restarted
check upgrade_start_logged within 10 more_lines_than "$listening" "$starts"
exporter_restarted() { exporter_active && not same "$(systemctl show -P InvocationID solvantrix-hub-exporter)" "$exporter_invocation"; }
check upgrade_restarts_exporter within 30 exporter_restarted
check upgrade_exporter_reads_page within 20 metric_is solvantrix_hub_up 1
check upgrade_keeps_row same "$(catalogue_name WXYZ67890)" "Star Rally II"
check upgrade_member_ctl same "$(as_user hubop solvantrix-hub-ctl show info | sed -n 3p)" "users: 0"
check upgrade_keeps_edited_www same "$(sum "$state/www/index.html")" "$index_sum"
check_instances_restarted

# nginx, set up as docs/debian.md says, serves the live page.
fetch() { curl -fsS --max-time 5 -H 'Host: hub.example.org' "http://127.0.0.1$1"; }
page_lists() { fetch /status.xml | grep -qFx "$(printf '\t\t\t<user>%s</user>' "$1")"; }
mkdir -p /srv/solvantrix-hub/www /etc/systemd/system/nginx.service.d
cp /systest/nginx-dropin.conf /etc/systemd/system/nginx.service.d/override.conf
cp /systest/nginx-site /etc/nginx/sites-available/solvantrix-hub
ln -s ../sites-available/solvantrix-hub /etc/nginx/sites-enabled/solvantrix-hub
systemctl daemon-reload
check nginx_restarts systemctl restart nginx
check nginx_serves_dashboard cmp -s <(fetch /) "$state/www/index.html"
check nginx_page_no_cache within 5 bash -c "curl -sI -H 'Host: hub.example.org' http://127.0.0.1/status.xml | grep -qi '^Cache-Control: no-cache'"
check nginx_page_is_xml bash -c "curl -sI -H 'Host: hub.example.org' http://127.0.0.1/status.xml | grep -qi '^Content-Type: text/xml'"
check nginx_page_before_login not page_lists Watcher
chat_client Watcher Web
check nginx_serves_live_page within 20 page_lists Watcher
check nginx_page_is_the_hubs cmp -s <(fetch /status.xml) "$state/www/status.xml"
fi

# A fleet's hub machine: before its hub starts, the drop-in of docs/proxy.md
# pulls the rows the proxy machine published into the packaged hub's own
# catalogue, which lies below /var/lib/private. The proxy machine is a
# stand-in: its key's forced command, run by a stand-in for ssh.
hex() { printf %s "$1" | od -An -tx1 | tr -d ' \n'; }
pull_dropin=/etc/systemd/system/solvantrix-hub.service.d/fleet-pull.conf
mkdir -p -m 0755 /systest/fleet-out "${pull_dropin%/*}"
printf '%s\n' 'solvantrix-fleet-rows 1' "name $(hex PULL00001) $(hex 'Pulled Rally')" \
  "link $(hex PLNK00001) $(hex PULL00001)" end >/systest/fleet-out/hub-rows.txt
printf '#!/bin/sh\nSSH_ORIGINAL_COMMAND=rows exec solvantrix-hub-fleet --serve-rows /systest/fleet-out\n' >/systest/fleet-ssh
chmod 0755 /systest/fleet-ssh
{ echo '[Service]'
  grep -o "ExecStartPre=-+/usr/bin/solvantrix-hub-fleet --pull [^']*" /systest/docs/proxy.md |
    sed 's| --pull | --ssh /systest/fleet-ssh --pull |'; } >"$pull_dropin"
check pull_dropin_from_guide grep -q -- '--ssh /systest/fleet-ssh --pull root@' "$pull_dropin"
owner_before=$(stat -c %u:%g "$db")
systemctl daemon-reload
systemctl restart solvantrix-hub
check pull_restart_active within 30 is_active
check pull_logged has_line \
  "Pulled the fleet's rows from root@10.0.2.10 into /var/lib/solvantrix-hub/database.db: 1 names, 1 crosslinks, 0 bans."
check pull_wrote_name same "$(catalogue_name PULL00001)" "Pulled Rally"
check pull_wrote_link same "$(sqlite3 "$db" "SELECT id_to FROM crosslinks WHERE id_from='PLNK00001';")" PULL00001
check pull_kept_owner same "$(stat -c %u:%g "$db")" "$owner_before"
check pull_left_no_journal not test -e "$db-journal"
rm -f "$pull_dropin"
systemctl daemon-reload

# Remove stops the service and keeps the state; purge removes it.
stops=$(count_lines "Shutdown complete.")
check remove_succeeds apt-get remove -y solvantrix-hub
check remove_stopped not is_active
check remove_takes_exporter not exporter_active
check remove_takes_control_socket not test -e "$control"
check remove_shutdown_logged within 10 more_lines_than "Shutdown complete." "$stops"
check remove_keeps_row same "$(catalogue_name WXYZ67890)" "Star Rally II"
check remove_keeps_edited_www same "$(sum "$state/www/index.html")" "$index_sum"
check_instances_stopped
check remove_keeps_instance_state test -f "$(instance_state alpha)/database.db"
end_client
check purge_succeeds apt-get purge -y solvantrix-hub
check purge_removes_state bash -c "[ ! -e $state ] && [ ! -L $state ] && [ ! -e /var/lib/private/solvantrix-hub ]"
check purge_removes_instance_state bash -c "[ ! -e /var/lib/solvantrix-hub-instances ] && [ ! -e /var/lib/private/solvantrix-hub-instances ]"

if full; then
# The drop-in of docs/debian.md mounts www/ only while it is there.
check nginx_restarts_after_purge systemctl restart nginx

# A database.db that is not a catalogue, at install and at upgrade: kept
# byte for byte, the service refused with the first-run step's message, the
# package's scripts still succeed.
# The unit's start limit ends the retries in the failed state.
too_quickly="solvantrix-hub.service: Start request repeated too quickly."
gave_up() { same "$(systemctl is-active solvantrix-hub)" failed && more_lines_than "$too_quickly" "$give_ups"; }
mkdir -p "$state"
printf 'this is not a catalogue\n' >"$db"
bad_sum=$(sum "$db")
refusals=$(count_lines "$refusal")
give_ups=$(count_lines "$too_quickly")
check bad_install_succeeds install_debs "/systest/v1/solvantrix-hub_${v1}_amd64.deb"
check bad_install_refused within 30 more_lines_than "$refusal" "$refusals"
check bad_install_not_started not is_active
check bad_install_gives_up within 60 gave_up
check bad_install_kept same "$(sum "$db")" "$bad_sum"
refusals=$(count_lines "$refusal")
give_ups=$(count_lines "$too_quickly")
check bad_upgrade_succeeds install_debs "/systest/v2/solvantrix-hub_${v2}_amd64.deb"
check bad_upgrade_refused within 30 more_lines_than "$refusal" "$refusals"
check bad_upgrade_not_started not is_active
check bad_upgrade_gives_up within 60 gave_up
check bad_upgrade_kept same "$(sum "$db")" "$bad_sum"
check bad_purge_succeeds apt-get purge -y solvantrix-hub solvantrix-client solvantrix-hub-exporter
fi

journalctl -u solvantrix-hub -u solvantrix-hub-exporter -u 'solvantrix-hub@*' -u 'solvantrix-hub-exporter@*' -u nginx \
  -o short-monotonic --no-pager >/systest/journal

# The Debian guide, then the proxy guide, block by block, on the system the
# checks above leave with every package purged, the journal emptied first,
# so that what they say they show is what this run of them shows. The
# packages are where the Debian guide has them, relative to the directory
# they run in.
set +x
journalctl --rotate --vacuum-time=1s >/dev/null 2>&1
mkdir -p /systest/guide/build/deb /systest/guide/build/deb-trixie
cp /systest/v1/*.deb /systest/guide/build/deb/
cp /systest/v1/*.deb /systest/guide/build/deb-trixie/
for guide in debian proxy; do
  bash /systest/guide.sh "/systest/docs/$guide.md" "docs/$guide.md" /systest/guide "$results" /systest/guide.log \
    /systest/guide-substitutions
done
set -x
journalctl -u solvantrix-hub -u solvantrix-hub-exporter -u 'solvantrix-hub@*' -u 'solvantrix-hub-exporter@*' \
  -u haproxy -o short-monotonic --no-pager >>/systest/journal
echo done >>"$results"
sync
