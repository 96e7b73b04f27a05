#!/usr/bin/env bash
# The fleet test: three hub machines, two HAProxy machines and one client
# machine with 4,000 addresses, each a network namespace of this test's own,
# wired to a bridge that lives in one more namespace, so nothing is made in
# the host's own network. Addresses are from 198.18.0.0/15 and there is no
# route out. Each hub machine also has a filesystem of its own: its hub works
# in a tmpfs that only that machine's mount namespace sees, and the fleet
# tool reaches its catalogue only through the machine's own sshd (Debian's
# openssh). Debian's HAProxy runs the configuration that solvantrix-hub-fleet
# generates; fleet_players drives 2,500 players through it.
#   tests/fleet/run.sh BUILD_DIR          the whole test (needs root)
#   tests/fleet/run.sh --bench BUILD_DIR  1 hub x 1,000 players direct, then
#                                         N hubs x 1,000 direct, then the same
#                                         through HAProxy (N: BENCH_FLEET_HUBS,
#                                         3 by default), each on cores of its own,
#                                         the three in turn BENCH_FLEET_TRIALS
#                                         times (BENCH_FLEET_PLAYERS, a hub's
#                                         players; BENCH_FLEET_HUBS_PER_CORE;
#                                         BENCH_FLEET_ROUNDS, chats a run)
#   tests/fleet/run.sh ctl WORK ACTION    what fleet_players asks for
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(cd "$HERE/../.." && pwd)

# The machines: name and address on the bridge.
PROXY_ADDRESS=198.18.0.2
CLIENT_ADDRESS=198.18.0.3
PROXY2_ADDRESS=198.18.0.4
hub_address() { echo "198.18.0.1${1#hub}"; }
HUBS_AT_START="hub1 hub2 hub3"
CLIENT_ADDRESSES=4000

# The games: code, display name in the fleet's catalogue, and for some a
# second code crosslinked to it. Chosen so that the hash spreads them four
# to a hub (each hub then holds about 830 players, under its 1024).
GAMES="ABCD10001=Game 01=LINK10001;ABCD10002=Game 02;ABCD10003=Game 03;ABCD10004=Game 04=LINK10004"
GAMES+=";ABCD10005=Game 05;NEWG00001=Game 06;ABCD10007=Game 07;ABCD10008=Game 08=LINK10008"
GAMES+=";ABCD10009=Game 09;ABCD10010=Game 10;ABCD10011=Game 11;ABCD10012=Game 12"

ns() { local machine=$1; shift; ip netns exec "$PREFIX-$machine" "$@"; }

# ---- The benchmark's cores ----------------------------------------------

# Splits the cores this shell may run on (taskset's, or all) for the
# benchmark: one of its own for each hub (its exporter beside it), or one
# for every BENCH_FLEET_HUBS_PER_CORE hubs; then one for each client
# process, one a hub as far as they go but at most a third of the cores
# left (at least one); and every other core to HAProxy, one thread a core.
# BENCH_FLEET_PROXY_CORES (a list, e.g. 0,1) gives HAProxy those cores
# instead, and the rest are split among the hubs and the client. Sets and
# prints HUB_CORE_LIST, PROXY_CORES, PROXY_THREADS, CLIENT_CORES and
# CLIENT_PROCESSES.
split_cores() {
    local hubs=$1 per_core=${BENCH_FLEET_HUBS_PER_CORE:-1} cores total hub_cores free proxy client
    local fixed=${BENCH_FLEET_PROXY_CORES:-} core
    read -ra cores <<<"$(allowed_cores)"
    if [ -n "$fixed" ]; then
        local rest=()
        for core in "${cores[@]}"; do
            case ",$fixed," in *",$core,"*) ;; *) rest+=("$core") ;; esac
        done
        cores=("${rest[@]}")
    fi
    total=${#cores[@]}
    hub_cores=$(((hubs + per_core - 1) / per_core))
    free=$((total - hub_cores))
    if [ -n "$fixed" ]; then
        [ "$free" -ge 1 ] || { echo "the benchmark needs a core for the client beside $hubs hubs" >&2; return 1; }
        client=$((free > hubs ? hubs : free))
        proxy=0
        PROXY_THREADS=$(tr ',' '\n' <<<"$fixed" | grep -c .)
    else
        [ "$free" -ge 2 ] || { echo "the benchmark needs a core for HAProxy and one for the client beside $hubs hubs" >&2; return 1; }
        client=$((free / 3))
        client=$((client > hubs ? hubs : client))
        client=$((client < 1 ? 1 : client))
        proxy=$((free - client))
        PROXY_THREADS=$proxy
    fi
    HUB_CORE_LIST="${cores[*]:0:hub_cores}"
    HUBS_PER_CORE=$per_core
    CLIENT_CORES=$(core_list "${cores[@]:hub_cores:client}")
    PROXY_CORES=${fixed:-$(core_list "${cores[@]:hub_cores+client:proxy}")}
    CLIENT_PROCESSES=$client
    echo "cores (of $(allowed_cores | wc -w) allowed here, shared with whatever else runs on them): hub1..hub$hubs on cores" \
        "$(core_list ${HUB_CORE_LIST}), $per_core to a core, each hub's exporter beside it; HAProxy ($PROXY_THREADS" \
        "thread$(plural "$PROXY_THREADS")) on $PROXY_CORES; the client, $client process$(plural "$client" es) of one" \
        "thread, one on each of $CLIENT_CORES"
    echo "load before the benchmark: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# The plural ending (s, or the one given) unless the count is 1.
plural() {
    [ "$1" = 1 ] || echo "${2:-s}"
}

# The cores this shell may run on, in order.
allowed_cores() {
    local list part
    list=$(taskset -cp "$BASHPID" | sed 's/.*: //')
    for part in ${list//,/ }; do
        case $part in
            *-*) seq -s ' ' "${part%-*}" "${part#*-}" ;;
            *) echo "$part" ;;
        esac
    done | tr '\n' ' '
}

# The cores given, as taskset writes a list.
core_list() {
    local IFS=,
    echo "$*"
}

# Puts the calling shell, and so what it then runs, on the cores given; a
# run without a split (the test) runs where the system puts it.
pin_self() {
    [ -z "${1:-}" ] || taskset -cp "$1" "$BASHPID" >/dev/null
}

hub_cores() {
    [ -n "${HUB_CORE_LIST:-}" ] || return 0
    local list
    read -ra list <<<"$HUB_CORE_LIST"
    echo "${list[$(((${1#hub} - 1) / HUBS_PER_CORE))]}"
}

# ---- Control actions (also called by fleet_players through `ctl`) -------

# A hub machine's own filesystem: a mount namespace held by a process of
# its own, with a tmpfs on DIR/private that the other machines never see;
# only DIR/www (the page, for the web server and the players' checks) is
# shared back into it. The hub's log is written from outside.
make_hub_filesystem() {
    local hub=$1 dir=$WORK/$1 holder i
    mkdir -p "$dir/private" "$dir/www"
    unshare --mount --propagation private sleep 100000 &
    holder=$!
    echo "$holder" >"$WORK/$hub-mnt.pid"
    for i in $(seq 100); do
        [ "$(readlink "/proc/$holder/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ] && break
        sleep 0.02
    done
    # Not through ip netns exec, whose own mount namespace would end with it.
    nsenter -t "$holder" -m -- sh -c 'mount -t tmpfs -o mode=0755,size=64m tmpfs "$1" && mkdir "$1/www" &&
        mount --bind "$2" "$1/www"' sh "$dir/private" "$dir/www"
    on_hub_machine "$hub" "$BUILD/solvantrix-hub-prepare" --share "$SOURCE/share" "$dir/private" >/dev/null
}

# Runs a command on a hub machine: in its mount and network namespaces
# (nsenter and ip exec it in turn, so a background run's pid is its own).
on_hub_machine() {
    local hub=$1
    shift
    (exec_on_hub_machine "$hub" "$@")
}

exec_on_hub_machine() {
    local hub=$1
    shift
    exec nsenter -t "$(cat "$WORK/$hub-mnt.pid")" -m -- ip netns exec "$PREFIX-$hub" "$@"
}

# The files of a machine's sshd, which lets the one key of the test run
# only the forced command given.
write_sshd_files() {
    local name=$1 address=$2 command=$3
    printf 'restrict,command="%s" %s\n' "$command" "$(cat "$WORK/ssh/id.pub")" >"$WORK/ssh/$name.keys"
    {
        echo "ListenAddress $address:22"
        echo "HostKey $WORK/ssh/host"
        echo "AuthorizedKeysFile $WORK/ssh/$name.keys"
        echo "PermitRootLogin prohibit-password"
        echo "PasswordAuthentication no"
        echo "KbdInteractiveAuthentication no"
        echo "UsePAM no"
        echo "PidFile none"
        # The test's files are below /tmp, which others may write to.
        echo "StrictModes no"
    } >"$WORK/ssh/$name.conf"
    echo "$address $(cut -d' ' -f1,2 "$WORK/ssh/host.pub")" >>"$WORK/ssh/known_hosts"
    # sshd's own empty directory, which Debian's package makes at boot.
    mkdir -p /run/sshd
}

wait_sshd() {
    local name=$1 address=$2 i
    for i in $(seq 100); do
        grep -q "Server listening on $address port 22" "$WORK/$name-sshd.log" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "the sshd of $name did not start" >&2
    return 1
}

# The hub machine's sshd, which lets the proxy machine's key run only the
# fleet tool's hub side, for this hub's catalogue and control socket.
start_sshd() {
    local hub=$1 address
    address=$(hub_address "$hub")
    [ -e "$WORK/ssh/$hub.conf" ] || write_sshd_files "$hub" "$address" \
        "$BUILD/solvantrix-hub-fleet --serve-hub --catalogue $WORK/$hub/private/database.db --control $WORK/$hub/private/control.sock"
    (exec_on_hub_machine "$hub" /usr/sbin/sshd -D -e -f "$WORK/ssh/$hub.conf" >>"$WORK/$hub-sshd.log" 2>&1) &
    echo $! >"$WORK/$hub-sshd.pid"
    wait_sshd "$hub" "$address"
}

# The proxy machine's sshd, which lets the hub machines' key fetch only the
# rows the fleet tool published, for a hub's catch-up at its start.
start_proxy_sshd() {
    write_sshd_files proxy "$PROXY_ADDRESS" "$BUILD/solvantrix-hub-fleet --serve-rows $WORK/proxy"
    ip netns exec "$PREFIX-proxy" /usr/sbin/sshd -D -e -f "$WORK/ssh/proxy.conf" >>"$WORK/proxy-sshd.log" 2>&1 &
    echo $! >"$WORK/proxy-sshd.pid"
    wait_sshd proxy "$PROXY_ADDRESS"
}

# Stops a process with the signal given and waits until it is gone. One
# that this shell started is reaped by wait, so that bash prints no job
# notice ("Killed") for what the test itself stopped; any other (started
# by an earlier `ctl`) is watched until it has left.
stop_process() {
    local signal=$1 pid=$2 status=0
    kill "-$signal" "$pid" 2>/dev/null || return 0
    { wait "$pid"; } 2>/dev/null || status=$?
    [ "$status" = 127 ] || return 0
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

# Runs a command (a function that execs it) in the background, its pid in
# PIDFILE, under a shell of its own that waits for it: a process that
# another shell stops (fleet_players's `ctl kill`) then leaves no job
# notice ("Killed") in this one, and one that ends on any signal but
# SIGKILL or SIGTERM, which only the test sends, is still reported.
watched_in_background() {
    local pidfile=$1 i
    shift
    rm -f "$pidfile"
    (
        "$@" &
        echo $! >"$pidfile.new"
        mv "$pidfile.new" "$pidfile"
        status=0
        { wait $!; } 2>/dev/null || status=$?
        case $status in
            137 | 143) ;;
            129 | 1[3-9][0-9] | 2[0-9][0-9]) echo "$* (pid $(cat "$pidfile" 2>/dev/null)) ended on signal $((status - 128))" >&2 ;;
        esac
        exit 0
    ) >/dev/null &
    for i in $(seq 200); do
        [ -s "$pidfile" ] && return 0
        sleep 0.01
    done
    echo "$* did not start" >&2
    return 1
}

stop_sshd() {
    stop_process TERM "$(cat "$WORK/$1-sshd.pid")"
    rm -f "$WORK/$1-sshd.pid"
}

run_hub() {
    local hub=$1 dir=$WORK/$1
    pin_self "$(hub_cores "$hub")"
    exec_on_hub_machine "$hub" sh -c 'cd "$1" && shift && exec "$@"' sh "$dir/private" "$BUILD/solvantrix-hub" \
        --proxy-protocol-from "$PROXY_ADDRESS/32,$PROXY2_ADDRESS/32" --control "$dir/private/control.sock" \
        >>"$dir/hub.log" 2>&1
}

start_hub() {
    local hub=$1 dir=$WORK/$1 i
    if [ ! -e "$WORK/$hub-mnt.pid" ]; then
        make_hub_filesystem "$hub"
        start_sshd "$hub"
    fi
    # What the hub unit's drop-in runs before the hub (ExecStartPre=-): the
    # rows the proxy machine published, so that a hub whose machine missed
    # a run starts with them. It fails softly, with one line.
    on_hub_machine "$hub" "$BUILD/solvantrix-hub-fleet" --ssh "$WORK/ssh/ssh" --pull "root@$PROXY_ADDRESS" \
        --catalogue "$dir/private/database.db" >>"$dir/pull.log" 2>&1 || true
    # fleet_players kills hubs through `ctl`, a shell of its own.
    watched_in_background "$WORK/$hub.pid" run_hub "$hub"
    if [ ! -e "$WORK/$hub-exporter.pid" ]; then
        (pin_self "$(hub_cores "$hub")" && exec ip netns exec "$PREFIX-$hub" "$BUILD/solvantrix-hub-exporter" \
            --listen "$(hub_address "$hub"):9312" --status "$dir/www/status.xml" >>"$dir/exporter.log" 2>&1) &
        echo $! >"$WORK/$hub-exporter.pid"
    fi
    for i in $(seq 100); do
        grep -q "^Listening for Connections" "$dir/hub.log" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "hub $hub did not start" >&2
    return 1
}

kill_hub() {
    stop_process KILL "$(cat "$WORK/$1.pid")"
    rm -f "$WORK/$1.pid"
}

write_fleet_file() {
    {
        echo "# The test's fleet."
        # Each proxy on its own machine's every address, the players' one port.
        echo "listen 0.0.0.0:27312"
        echo "catalogue $WORK/fleet.db"
        # The benchmark's HAProxy: one thread for each of its cores (the tool
        # counts them), each bound to its core, so that none waits to be moved.
        [ -z "${PROXY_CORES:-}" ] || echo "cpus $(tr ',' '\n' <<<"$PROXY_CORES" | sort -n | paste -sd,)"
        # Two proxies share the placements; the second starts near the end.
        echo "peer proxy1 $PROXY_ADDRESS:27390"
        echo "peer proxy2 $PROXY2_ADDRESS:27390"
        local hub address
        for hub in $(cat "$WORK/hubs"); do
            address=$(hub_address "$hub")
            echo "hub $hub $address:27312 exporter $address:9312 status $hub/status.xml" \
                "catalogue $WORK/$hub/private/database.db ssh root@$address"
        done
    } >"$WORK/fleet.conf"
}

# The fleet tool, on the proxy machine: it regenerates the proxy's files,
# reloads HAProxy when it runs and copies the catalogue to the hub machines
# over ssh.
run_fleet_tool() {
    write_fleet_file
    local reload=()
    [ -s "$WORK/haproxy.pid" ] && reload=(--reload-pid "$WORK/haproxy.pid")
    ip netns exec "$PREFIX-proxy" "$BUILD/solvantrix-hub-fleet" --proxy proxy1 --run-dir "$WORK" "${reload[@]}" \
        --ssh "$WORK/ssh/ssh" --remote-program "$BUILD/solvantrix-hub-fleet" "$WORK/fleet.conf" "$WORK/proxy"
}

# An operator's command for the fleet, through the fleet tool on the proxy
# machine: to every hub over ssh (or with --hub NAME first, to that one),
# and a ban to HAProxy too.
fleet_command() {
    local status=0 only=()
    if [ "$1" = --hub ]; then
        only=(--hub "$2")
        shift 2
    fi
    ip netns exec "$PREFIX-proxy" "$BUILD/solvantrix-hub-fleet" --run-dir "$WORK" --ssh "$WORK/ssh/ssh" "${only[@]}" \
        "$WORK/fleet.conf" "$WORK/proxy" "$@" >"$WORK/fleet-command.log" 2>&1 || status=$?
    sed 's/^/    /' "$WORK/fleet-command.log"
    cat "$WORK/fleet-command.log" >>"$WORK/fleet-tool.log"
    return "$status"
}

# HAProxy's processes in the proxy machine: its master and its worker.
haproxy_pids() {
    local pid
    # An if, not an &&: the loop's status must not be its last process's.
    for pid in $(ip netns pids "$PREFIX-proxy"); do
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = haproxy ]; then echo "$pid"; fi
    done | sort -n | tr '\n' ' '
}

# Sends each line after SOCKET to the Unix socket there (HAProxy's
# runtime API, a hub's control socket) and prints what comes back until
# the other side closes.
ask_socket() {
    python3 - "$@" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect(sys.argv[1])
s.sendall("".join(line + "\n" for line in sys.argv[2:]).encode())
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode())
EOF
}

# An address ban through the fleet tool: HAProxy's list has it at once,
# the ACL file too, and HAProxy was not reloaded (the same master and
# worker before and after).
fleet_ban() {
    local address=$1 before after
    before=$(haproxy_pids)
    fleet_command ban add ip "$address" reason fleet test || return 1
    after=$(haproxy_pids)
    [ -n "$before" ] && [ "$before" = "$after" ] || { echo "FAIL: HAProxy's processes were $before, now $after"; return 1; }
    echo "HAProxy's master and worker unchanged by the ban: $after"
    ask_socket "$WORK/solvantrix-fleet.sock" "show acl $WORK/proxy/banned.acl" | grep -qE "^0x[0-9a-f]+ $address/32\$" ||
        { echo "FAIL: HAProxy's runtime list does not hold $address/32"; return 1; }
    grep -qFx "$address/32" "$WORK/proxy/banned.acl" || { echo "FAIL: banned.acl does not hold $address/32"; return 1; }
}

apply_fleet() {
    run_fleet_tool >>"$WORK/fleet-tool.log"
    cp "$WORK/proxy/fleet.json" "$WORK/web/fleet.json"
}

# The operator's view, on the proxy machine: the dashboard served with the
# fleet.json the tool wrote and every hub's page beside it, and a real
# Prometheus scraping every exporter with the tool's scrape configuration.
start_monitoring() {
    ip netns exec "$PREFIX-proxy" python3 -m http.server 8080 --bind 127.0.0.1 --directory "$WORK/web" \
        >"$WORK/web.log" 2>&1 &
    echo $! >"$WORK/web.pid"
    {
        printf 'global:\n  scrape_interval: 1s\nscrape_configs:\n'
        sed 's/scrape_interval: 15s/scrape_interval: 1s/' "$WORK/proxy/prometheus.yml"
    } >"$WORK/prometheus.yml"
    ip netns exec "$PREFIX-proxy" prometheus --config.file="$WORK/prometheus.yml" \
        --storage.tsdb.path="$WORK/prometheus-data" --web.listen-address=127.0.0.1:9090 >"$WORK/prometheus.log" 2>&1 &
    echo $! >"$WORK/prometheus.pid"
}

# Prometheus's sum of the hubs' users and the dashboard's fleet total must
# both be the given sum of the pages (each tried for at most 30 s).
check_totals() {
    local expected=$1 i value summary
    for i in $(seq 60); do
        value=$(ip netns exec "$PREFIX-proxy" python3 -c '
import json, sys, urllib.parse, urllib.request
q = urllib.parse.quote("sum(solvantrix_hub_users)")
try:
    r = json.load(urllib.request.urlopen("http://127.0.0.1:9090/api/v1/query?query=" + q, timeout=2))
    print(r["data"]["result"][0]["value"][1])
except Exception:
    print("none")
')
        [ "$value" = "$expected" ] && break
        sleep 0.5
    done
    if [ "$value" != "$expected" ]; then
        echo "FAIL: Prometheus's sum of the hubs' users is $value, the pages' $expected"
        return 1
    fi
    echo "Prometheus: sum(solvantrix_hub_users) = $value, as the pages"
    local want="Hubs: 3 · Users connected: $expected ·"
    for i in $(seq 3); do
        summary=$(timeout 60 ip netns exec "$PREFIX-proxy" chromium --headless --no-sandbox --disable-gpu \
            --user-data-dir="$WORK/chromium" --virtual-time-budget=5000 --dump-dom \
            http://127.0.0.1:8080/index.html 2>/dev/null | grep -a -o '<p id="summary">[^<]*</p>' || true)
        case $summary in *"$want"*) break ;; esac
    done
    case $summary in
        *"$want"*) echo "dashboard: $summary" ;;
        *) echo "FAIL: the dashboard says $summary, not $want"; return 1 ;;
    esac
}

run_proxy() {
    pin_self "${PROXY_CORES:-}"
    exec ip netns exec "$PREFIX-proxy" haproxy -W "$@" -f "$WORK/proxy/haproxy.cfg" >>"$WORK/haproxy.log" 2>&1
}

start_proxy() {
    local cap=()
    [ -z "${PROXY_MAXCONN:-}" ] || cap=(-n "$PROXY_MAXCONN")
    # fleet_players kills it through `ctl`, a shell of its own.
    watched_in_background "$WORK/haproxy.pid" run_proxy "${cap[@]}"
    wait_up "$(cat "$WORK/hubs")"
}

# Waits (at most 10 s) until HAProxy's checks report each named hub up.
wait_up() {
    local hub i state
    for hub in $1; do
        for i in $(seq 200); do
            # The stats' 18th field is the server's status.
            state=$(ask_socket "${HAPROXY_SOCKET:-$WORK/solvantrix-fleet.sock}" "show stat" 2>/dev/null |
                awk -F, -v hub="$hub" '$1 == "hubs" && $2 == hub { print $18 }' || true)
            [ "$state" = UP ] && break
            [ "$i" = 200 ] && { echo "HAProxy never saw $hub up" >&2; return 1; }
            sleep 0.05
        done
    done
}

add_machine() {
    local name=$1 address=$2
    ip netns add "$PREFIX-$name"
    echo "$PREFIX-$name" >>"$WORK/namespaces"
    ip -n "$PREFIX-sw" link add "e-$name" type veth peer name eth0 netns "$PREFIX-$name"
    ip -n "$PREFIX-sw" link set "e-$name" master br0 up
    ip -n "$PREFIX-$name" link set lo up
    ip -n "$PREFIX-$name" addr add "$address/15" dev eth0
    ip -n "$PREFIX-$name" link set eth0 up
    # The players' addresses are behind the client machine.
    [ "$name" = client ] || ip -n "$PREFIX-$name" route add 198.19.0.0/16 via "$CLIENT_ADDRESS"
}

add_hub() {
    local hub=$1
    add_machine "$hub" "$(hub_address "$hub")"
    start_hub "$hub"
    echo "$hub" >>"$WORK/hubs"
    apply_fleet
    wait_up "$hub"
}

add_crosslink() {
    sqlite3 "$WORK/fleet.db" "INSERT INTO crosslinks(id_from, id_to) VALUES('$1', '$2');"
    apply_fleet
}

# Codes crosslinked to the empty target, which the hub keeps as one game.
add_empty_crosslinks() {
    local code
    for code in "$@"; do
        sqlite3 "$WORK/fleet.db" "INSERT INTO crosslinks(id_from, id_to) VALUES('$code', '');"
    done
    apply_fleet
}

# A display name and a crosslink changed in the fleet's catalogue while
# hub3's machine is down (its hub and its sshd): the one command names hub3
# and fails, the other hubs' catalogues, each read on its own machine, have
# both; once hub3's machine is back, the next run brings it into step.
# Nothing on the proxy machine reaches a hub's catalogue by path.
check_catalogues_on_hub_machines() {
    local hub out rows line
    local want="Game 01, renamed|ABCD10002"
    local query="SELECT (SELECT name FROM productids WHERE id='ABCD10001') || '|' ||
        (SELECT id_to FROM crosslinks WHERE id_from='LINK30001');"
    for hub in $(cat "$WORK/hubs"); do
        check "catalogue_of_${hub}_not_reached_by_path" not test -e "$WORK/$hub/private/database.db"
    done
    sqlite3 "$WORK/fleet.db" "UPDATE productids SET name='Game 01, renamed' WHERE id='ABCD10001';
        INSERT INTO crosslinks(id_from, id_to) VALUES('LINK30001', 'ABCD10002');"
    kill_hub hub3
    stop_sshd hub3
    if out=$(run_fleet_tool 2>&1); then
        not_ok fleet_tool_fails_with_a_machine_down "it exited 0"
    else
        ok fleet_tool_fails_with_a_machine_down
    fi
    echo "with hub3's machine down, the fleet tool said:"
    sed 's/^/    /' <<<"$out"
    line="solvantrix-hub-fleet: cannot copy the catalogue to hub hub3 (root@$(hub_address hub3):"
    line+="$WORK/hub3/private/database.db): cannot reach root@$(hub_address hub3) with $WORK/ssh/ssh"
    check fleet_tool_names_hub3_unreachable grep -qFx -- "$line" <<<"$out"
    line="solvantrix-hub-fleet: not in step with the fleet's catalogue: hub3; run this command again once"
    line+=" they can be reached"
    check fleet_tool_says_hub3_is_not_in_step grep -qFx -- "$line" <<<"$out"
    for hub in $(cat "$WORK/hubs"); do
        rows=$(on_hub_machine "$hub" sqlite3 "$WORK/$hub/private/database.db" "$query")
        if [ "$hub" = hub3 ]; then
            check "catalogue_of_hub3_unchanged_while_down" not same "$rows" "$want"
        else
            same_text "catalogue_of_${hub}_on_its_machine" "$want" "$rows"
        fi
    done
    # A ban while hub3's machine is down: hub3 is named, the fleet keeps it.
    check fleet_ban_fails_with_a_machine_down not fleet_command ban add nick LateTroll reason while down
    line="solvantrix-hub-fleet: not done on: hub3; the fleet's catalogue keeps the ban, and the next run copies it there"
    check fleet_ban_names_hub3 grep -qFx -- "$line" "$WORK/fleet-command.log"
    # hub3's machine back: its hub's start pulls the rows first, before
    # any new run of the tool.
    start_sshd hub3
    start_hub hub3
    line="Pulled the fleet's rows from root@$PROXY_ADDRESS into $WORK/hub3/private/database.db: "
    check hub3_pulled_the_rows_at_its_start sh -c 'tail -n 1 "$1" | grep -qF -- "$2"' sh "$WORK/hub3/pull.log" "$line"
    rows=$(on_hub_machine hub3 sqlite3 "$WORK/hub3/private/database.db" "$query")
    same_text catalogue_of_hub3_caught_up_at_its_start "$want" "$rows"
    rows=$(on_hub_machine hub3 bash -c "$(declare -f ask_socket); ask_socket \"\$1\" 'show bans' quit" sh \
        "$WORK/hub3/private/control.sock")
    check hub3_holds_the_ban_from_its_start grep -qFx -- $'nick\tLateTroll\tnever\twhile down' <<<"$rows"
    check fleet_tool_once_hub3_is_back apply_fleet
    rows=$(on_hub_machine hub3 sqlite3 "$WORK/hub3/private/database.db" "$query")
    same_text catalogue_of_hub3_caught_up_at_the_next_run "$want" "$rows"
}

# The second proxy, which shares the placement table with the first through
# peers: its own files from the same fleet file, its own HAProxy. It starts
# once the first has placed every game, and is up when it has the hubs up
# and holds the first proxy's placements.
start_proxy2() {
    add_machine proxy2 "$PROXY2_ADDRESS"
    mkdir -p "$WORK/proxy2" "$WORK/proxy2-run"
    write_fleet_file
    ip netns exec "$PREFIX-proxy2" "$BUILD/solvantrix-hub-fleet" --proxy proxy2 --run-dir "$WORK/proxy2-run" \
        --ssh "$WORK/ssh/ssh" --remote-program "$BUILD/solvantrix-hub-fleet" "$WORK/fleet.conf" "$WORK/proxy2" \
        >>"$WORK/fleet-tool.log"
    ip netns exec "$PREFIX-proxy2" haproxy -W -f "$WORK/proxy2/haproxy.cfg" >>"$WORK/haproxy2.log" 2>&1 &
    echo $! >"$WORK/haproxy2.pid"
    HAPROXY_SOCKET=$WORK/proxy2-run/solvantrix-fleet.sock wait_up "$(cat "$WORK/hubs")"
    local i entries
    for i in $(seq 200); do
        entries=$(ask_socket "$WORK/proxy2-run/solvantrix-fleet.sock" "show table hubs" 2>/dev/null |
            grep -c " key=" || true)
        entries=${entries:-0}
        [ "$entries" -ge 12 ] && { echo "the second proxy holds $entries placements"; return 0; }
        sleep 0.05
    done
    echo "the second proxy got no placements from the first through peers" >&2
    return 1
}

kill_proxy1() {
    local pid
    pid=$(cat "$WORK/haproxy.pid")
    kill -KILL "$pid"
    # Its worker goes with it.
    local left
    for left in $(seq 100); do
        [ -z "$(for p in $(ip netns pids "$PREFIX-proxy"); do [ "$(cat /proc/$p/comm 2>/dev/null)" = haproxy ] && echo "$p"; done)" ] && break
        for p in $(ip netns pids "$PREFIX-proxy"); do
            [ "$(cat /proc/$p/comm 2>/dev/null)" = haproxy ] && kill -KILL "$p" 2>/dev/null
        done
        sleep 0.05
    done
    rm -f "$WORK/haproxy.pid"
}

# The CPU time of HAProxy's processes so far, in seconds.
haproxy_cpu_seconds() {
    local pid ticks=0
    for pid in $(ip netns pids "$PREFIX-proxy"); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = haproxy ] || continue
        ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f\n", t / hz }'
}

# The CPU time so far of the hubs and their exporters, in seconds.
hubs_cpu_seconds() {
    local pidfile ticks=0
    for pidfile in "$WORK"/hub*.pid; do
        case $pidfile in *-mnt.pid | *-sshd.pid) continue ;; esac
        [ -r "/proc/$(cat "$pidfile")/stat" ] || continue
        ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$(cat "$pidfile")/stat")))
    done
    awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f\n", t / hz }'
}

control() {
    WORK=$1
    # shellcheck source=/dev/null
    . "$WORK/env"
    case $2 in
        kill) kill_hub "$3" ;;
        start) start_hub "$3" ;;
        wait-up) wait_up "$3" ;;
        add-hub) add_hub "$3" ;;
        add-crosslink) add_crosslink "$3" "$4" ;;
        add-empty-crosslinks) shift 2; add_empty_crosslinks "$@" ;;
        fleet) shift 2; fleet_command "$@" ;;
        fleet-ban) fleet_ban "$3" ;;
        start-proxy2) start_proxy2 ;;
        kill-proxy1) kill_proxy1 ;;
        check-totals) check_totals "$3" ;;
        cpu) haproxy_cpu_seconds ;;
        hubs-cpu) hubs_cpu_seconds ;;
        *) echo "unknown action $2" >&2; return 2 ;;
    esac
}

if [ "${1:-}" = ctl ]; then
    shift
    control "$@"
    exit $?
fi

# ---- The whole test -------------------------------------------------------

BENCH=
if [ "${1:-}" = --bench ]; then
    BENCH=1
    shift
fi
BUILD=$(cd "${1:?usage: run.sh [--bench] BUILD_DIR}" && pwd)
[ "$(id -u)" = 0 ] || { echo "the fleet test makes network namespaces: it needs root" >&2; exit 1; }
PLAYERS_TIME=300
if [ -n "$BENCH" ]; then
    # BENCH_FLEET_HUBS hubs of BENCH_FLEET_PLAYERS players (1,000), and
    # addresses for them all and for one login of each game (which finds
    # where the proxy puts it).
    bench_hubs=${BENCH_FLEET_HUBS:-3}
    PER_HUB=${BENCH_FLEET_PLAYERS:-1000}
    HUBS_AT_START=$(seq -f 'hub%g' -s ' ' "$bench_hubs")
    CLIENT_ADDRESSES=$((bench_hubs * PER_HUB + 1000))
    # Eight games to a hub beyond the twelve, so that the hash leaves none
    # without one.
    for ((i = 13; i <= bench_hubs * 8; i++)); do GAMES+=";ABCD2$(printf %04d "$i")=Game $(printf %02d "$i")"; done
    split_cores "$bench_hubs"
    # Trials of the three runs in turn, so that the machine's slow minutes
    # fall on all three alike.
    TRIALS=${BENCH_FLEET_TRIALS:-15}
    PLAYERS_TIME=$((300 + 300 * TRIALS))
    # HAProxy takes two descriptors a connection of the generated maxconn
    # (2,048 a hub, and 64), and stops at its start when the hard limit
    # cannot give them (an unprivileged root, a container): then it runs
    # with the connections that limit allows, if the players fit in them.
    proxy_needs=$((2 * (bench_hubs * 2048 + 64) + 100))
    hard_limit=$(ulimit -Hn)
    if [ "$hard_limit" != unlimited ] && [ "$hard_limit" -lt "$proxy_needs" ]; then
        PROXY_MAXCONN=$(((hard_limit - 200) / 2))
        echo "the hard open-file limit here, $hard_limit, is below the $proxy_needs descriptors that HAProxy" \
            "takes for $bench_hubs hubs: HAProxy runs with -n $PROXY_MAXCONN"
        [ $((bench_hubs * PER_HUB + 200)) -le "$PROXY_MAXCONN" ] || {
            echo "$((bench_hubs * PER_HUB)) players do not fit in $PROXY_MAXCONN connections: set BENCH_FLEET_PLAYERS lower" >&2
            exit 1
        }
    fi
fi
WORK=$(mktemp -d /tmp/solvantrix-fleet.XXXXXX)
PREFIX=sfleet$$
: >"$WORK/namespaces"
: >"$WORK/hubs"
printf 'PREFIX=%q\nBUILD=%q\nHUB_CORE_LIST=%q\nHUBS_PER_CORE=%q\nPROXY_CORES=%q\nPROXY_THREADS=%q\nPROXY_MAXCONN=%q\n' \
    "$PREFIX" "$BUILD" "${HUB_CORE_LIST:-}" "${HUBS_PER_CORE:-1}" "${PROXY_CORES:-}" "${PROXY_THREADS:-}" \
    "${PROXY_MAXCONN:-}" >"$WORK/env"

cleanup() {
    local status=$? pidfile
    for pidfile in "$WORK"/*.pid; do
        [ -e "$pidfile" ] || continue
        stop_process KILL "$(cat "$pidfile")"
    done
    # HAProxy's worker leaves with its master; anything still in a namespace
    # is this test's own, and ends before the namespace goes.
    local name pid
    for name in $(cat "$WORK/namespaces") "$PREFIX-sw"; do
        for pid in $(ip netns pids "$name" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    done
    sleep 0.2
    for name in $(cat "$WORK/namespaces") "$PREFIX-sw"; do
        ip netns del "$name" 2>/dev/null || true
    done
    if [ "$status" != 0 ]; then
        echo "fleet test failed; its files are in $WORK" >&2
        tail -n 20 "$WORK/haproxy.log" 2>/dev/null >&2 || true
    else
        rm -rf "$WORK"
    fi
    exit "$status"
}
. "$SOURCE/tests/lib/checks.sh"
on_exit cleanup
trap 'exit 130' INT TERM HUP PIPE

ip netns add "$PREFIX-sw"
ip -n "$PREFIX-sw" link add br0 type bridge
ip -n "$PREFIX-sw" link set br0 up
add_machine proxy "$PROXY_ADDRESS"
add_machine client "$CLIENT_ADDRESS"
# The client machine's 4,000 player addresses: 198.19.0.1 upwards, 250 to a /24.
for ((i = 0; i < CLIENT_ADDRESSES; i++)); do
    echo "address add 198.19.$((i / 250)).$((i % 250 + 1))/32 dev eth0"
done | ip -n "$PREFIX-client" -b -
# Its ARP requests come from its own address on the bridge, not a player's.
ip netns exec "$PREFIX-client" sysctl -qw net.ipv4.conf.eth0.arp_announce=2

# The fleet's one catalogue: display names and crosslinks.
sqlite3 "$WORK/fleet.db" <"$SOURCE/share/catalogue.sql"
IFS=';' read -ra game_list <<<"$GAMES"
for game in "${game_list[@]}"; do
    IFS='=' read -r code name link <<<"$game"
    sqlite3 "$WORK/fleet.db" "INSERT INTO productids(id, name) VALUES('$code', '$name');"
    [ -z "$link" ] || sqlite3 "$WORK/fleet.db" "INSERT INTO crosslinks(id_from, id_to) VALUES('$link', '$code');"
done

# The proxy machine's key for the fleet tool, and one host key for the hub
# machines' sshds, which the tool's ssh knows and insists on.
mkdir -m 700 "$WORK/ssh"
ssh-keygen -q -t ed25519 -N '' -C fleet-tool -f "$WORK/ssh/id"
ssh-keygen -q -t ed25519 -N '' -C hub-machines -f "$WORK/ssh/host"
: >"$WORK/ssh/known_hosts"
printf '#!/bin/sh\nexec ssh -F none -i %s -o IdentitiesOnly=yes -o UserKnownHostsFile=%s -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes "$@"\n' \
    "$WORK/ssh/id" "$WORK/ssh/known_hosts" >"$WORK/ssh/ssh"
chmod 755 "$WORK/ssh/ssh"

mkdir "$WORK/proxy" "$WORK/web"
start_proxy_sshd
cp "$SOURCE/share/www/index.html" "$WORK/web/"
for hub in hub1 hub2 hub3 hub4; do ln -s "$WORK/$hub/www" "$WORK/web/$hub"; done
for hub in $HUBS_AT_START; do
    add_machine "$hub" "$(hub_address "$hub")"
    start_hub "$hub"
    echo "$hub" >>"$WORK/hubs"
done
apply_fleet
start_proxy
[ -n "$BENCH" ] || start_monitoring

hub_dirs="" hub_addresses=""
hubs_known="hub1 hub2 hub3 hub4"
[ -z "$BENCH" ] || hubs_known=$HUBS_AT_START
for hub in $hubs_known; do
    hub_dirs+="${hub_dirs:+,}$hub:$WORK/$hub"
    hub_addresses+="${hub_addresses:+,}$(hub_address "$hub")"
done
ulimit -n "$(ulimit -Hn)"
run_players() {
    (pin_self "${CLIENT_CORES:-}" && exec env FLEET_BENCH="$BENCH" FLEET_DIRECT_HUBS="$hub_addresses" \
        FLEET_PER_HUB="${PER_HUB:-1000}" FLEET_CLIENTS="${CLIENT_PROCESSES:-1}" FLEET_HUB_CORES="${HUB_CORE_LIST:-}" \
        FLEET_TRIALS="${TRIALS:-1}" FLEET_ROUNDS="${BENCH_FLEET_ROUNDS:-20}" \
        FLEET_PROXY_CORES="${PROXY_CORES:-}" FLEET_CLIENT_CORES="${CLIENT_CORES:-}" \
        FLEET_HUBS="$hub_dirs" FLEET_CTL="$HERE/run.sh ctl $WORK" FLEET_PROXY="$PROXY_ADDRESS:27312" \
        FLEET_PROXY2="$PROXY2_ADDRESS:27312" FLEET_GAMES="$GAMES" \
        timeout "$PLAYERS_TIME" ip netns exec "$PREFIX-client" "$BUILD/tests/fleet/fleet_players")
}
# fleet_players goes on past a failed check and says FAIL for each.
check fleet_players run_players
[ -z "$BENCH" ] || echo "load after the benchmark: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "$BENCH" ] || check_catalogues_on_hub_machines
# The fleet section of the proxy guide, as written, on the proxy machine.
[ -n "$BENCH" ] || check fleet_guide bash "$HERE/guide.sh" "$WORK"
finish "fleet test"
