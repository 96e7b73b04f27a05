# Several hubs on one machine, for inside.sh: two instances of
# solvantrix-hub@.service and their exporters, beside the plain hub and
# exporter, each with its own options file, ports, state directory, dynamic
# user, start line, page and metrics.

# NAME:HUB_PORT:EXPORTER_PORT
instances=(alpha:27314:27315 beta:27316:27317)
instance_state() { echo "/var/lib/solvantrix-hub-instances/$1"; }
instance_lines() { journalctl -u "solvantrix-hub@$1" -o cat --no-pager; }
instance_has_line() { instance_lines "$1" | grep -qFx -- "$2"; }
instance_start_line_is() { same "$(instance_lines "$1" | grep -F 'Listening for Connections')" "Listening for Connections on TCP Port $2."; }
unit_active() { same "$(systemctl is-active "$1")" active; }
unit_inactive() { same "$(systemctl is-active "$1")" inactive; }
invocation_of() { systemctl show -P InvocationID "$1"; }
uid_of() { awk '/^Uid:/ { print $2 }' "/proc/$(systemctl show -P MainPID "$1")/status"; }
metrics_at() { curl -fsS --max-time 5 "http://127.0.0.1:$1/metrics"; }
metric_at_is() { metrics_at "$1" | grep -qFx "$2 $3"; }
instance_page_lists() { grep -qFx "$(printf '\t\t\t<user>%s</user>' "$2")" "$(instance_state "$1")/www/status.xml"; }
instance_units() {
  local item
  for item in "${instances[@]}"; do echo "solvantrix-hub@${item%%:*}" "solvantrix-hub-exporter@${item%%:*}"; done
}

# Writes each instance's options file, enables and starts it with its
# exporter, and checks each on its own.
start_instances() {
  local item name port metrics_port uids
  mkdir -p /etc/solvantrix-hub
  uids="$(uid_of solvantrix-hub) $(uid_of solvantrix-hub-exporter)"
  for item in "${instances[@]}"; do
    IFS=: read -r name port metrics_port <<<"$item"
    printf 'SOLVANTRIX_HUB_OPTS="--listen 0.0.0.0:%s"\nSOLVANTRIX_HUB_EXPORTER_OPTS="--listen 127.0.0.1:%s --hub-listen 0.0.0.0:%s"\n' \
      "$port" "$metrics_port" "$port" >"/etc/solvantrix-hub/$name.conf"
    check "instance_${name}_enable" systemctl enable --now "solvantrix-hub@$name"
    check "instance_${name}_active" within 30 unit_active "solvantrix-hub@$name"
    check "instance_${name}_start_line" within 10 instance_start_line_is "$name" "$port"
    check "instance_${name}_made_catalogue" instance_has_line "$name" \
      "Created database.db from /usr/share/solvantrix-hub/catalogue.sql."
    check "instance_${name}_state" test -f "$(instance_state "$name")/database.db" -a -f "$(instance_state "$name")/www/status.xml"
    check "instance_${name}_state_private" same "$(readlink -f "$(instance_state "$name")")" \
      "/var/lib/private/solvantrix-hub-instances/$name"
    check "instance_${name}_control" same "$(solvantrix-hub-ctl --socket "/run/solvantrix-hub-instances/$name/control.sock" show info | sed -n 3p)" "users: 0"
    check "instance_${name}_control_member" same "$(as_user hubop solvantrix-hub-ctl --socket "/run/solvantrix-hub-instances/$name/control.sock" show info | sed -n 3p)" "users: 0"
    check "instance_${name}_control_outsider_refused" not as_user outsider solvantrix-hub-ctl --socket "/run/solvantrix-hub-instances/$name/control.sock" show info
    uids="$uids $(uid_of "solvantrix-hub@$name")"
    check "instance_${name}_exporter_enable" systemctl enable --now "solvantrix-hub-exporter@$name"
    check "instance_${name}_exporter_active" within 30 unit_active "solvantrix-hub-exporter@$name"
    check "instance_${name}_exporter_reads_page" within 20 metric_at_is "$metrics_port" solvantrix_hub_up 1
    check "instance_${name}_exporter_no_users" metric_at_is "$metrics_port" solvantrix_hub_users 0
    check "instance_${name}_exporter_sees_its_hub_port" within 20 metric_at_is "$metrics_port" solvantrix_hub_port_listening 1
    check "instance_${name}_exporter_control_up" within 20 metric_at_is "$metrics_port" solvantrix_hub_control_up 1
    uids="$uids $(uid_of "solvantrix-hub-exporter@$name")"
  done
  # Three hubs and three exporters, six users: no instance can write another's
  # catalogue or signal another's processes.
  note "users of the hubs and exporters: $uids"
  check instances_own_users same "$(printf '%s\n' $uids | grep -c '^[0-9]')-$(printf '%s\n' $uids | sort -u | wc -l)" 6-6
  check plain_hub_one_start_line same "$(hub_lines | grep -F 'Listening for Connections' | sort -u)" "$listening"
  check plain_exporter_still_reads_page metric_is solvantrix_hub_up 1

  # A player on alpha only: alpha's journal, page and metrics show him, the
  # other hubs' do not.
  rm -f /systest/alpha.in
  mkfifo /systest/alpha.in
  solvantrix-client -p 27314 -n Alpha chat Lobby </systest/alpha.in >/systest/Alpha.out 2>&1 &
  local alpha_client=$!
  exec 8>/systest/alpha.in
  check instance_alpha_login_logged within 20 instance_has_line alpha "$(tag Alpha) started playing ABCD12345."
  check instance_alpha_page_lists_player within 10 instance_page_lists alpha Alpha
  check instance_alpha_exporter_counts_player within 10 metric_at_is 27315 solvantrix_hub_users 1
  check instance_beta_page_without_player not instance_page_lists beta Alpha
  check instance_beta_exporter_no_users metric_at_is 27317 solvantrix_hub_users 0
  check instance_beta_no_login not instance_has_line beta "$(tag Alpha) started playing ABCD12345."
  check plain_hub_no_alpha_login not has_line "$(tag Alpha) started playing ABCD12345."
  exec 8>&-
  kill "$alpha_client" 2>/dev/null
  wait "$alpha_client" 2>/dev/null

  # Each exporter goes with its own hub: stopping beta stops beta's exporter
  # (a scrape of it fails, so its alert fires) and leaves alpha's watching
  # alpha; starting beta brings its exporter back.
  systemctl stop solvantrix-hub@beta
  check instance_beta_exporter_stops_with_it within 20 unit_inactive solvantrix-hub-exporter@beta
  check instance_alpha_exporter_still_sees_port metric_at_is 27315 solvantrix_hub_port_listening 1
  systemctl start solvantrix-hub@beta
  check instance_beta_restarts within 30 unit_active solvantrix-hub@beta
  check instance_beta_exporter_starts_with_it within 30 unit_active solvantrix-hub-exporter@beta
  check instance_beta_exporter_sees_port_again within 20 metric_at_is 27317 solvantrix_hub_port_listening 1
}

# After an upgrade: every running instance runs the new programs.
record_instance_invocations() {
  local unit
  instance_invocations=()
  for unit in $(instance_units); do instance_invocations+=("$unit=$(invocation_of "$unit")"); done
}
instance_restarted() { unit_active "$1" && not same "$(invocation_of "$1")" "$2"; }
check_instances_restarted() {
  local entry
  for entry in "${instance_invocations[@]}"; do
    check "upgrade_restarts_${entry%%=*}" within 30 instance_restarted "${entry%%=*}" "${entry#*=}"
  done
}

# After the package's removal: no instance left running, each stopped in order.
check_instances_stopped() {
  local unit item
  for unit in $(instance_units); do check "remove_stops_$unit" within 10 unit_inactive "$unit"; done
  for item in "${instances[@]}"; do
    check "remove_instance_${item%%:*}_shutdown_logged" within 10 instance_has_line "${item%%:*}" "Shutdown complete."
  done
}
