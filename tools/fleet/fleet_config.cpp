// Writes the generated files of a fleet. The HAProxy configuration carries
// its own comments, since it is what an operator reads when something goes
// wrong at the proxy.
#include "fleet_config.h"

#include <algorithm>
#include <cstdio>

// Builds the text of the files a fleet needs from a Fleet that parse_fleet has already filled:
// proxy configuration, crosslink map, ban list, dashboard JSON, scrape configuration and exporter
// drop-in. Each generator returns a string and opens no file. Values go in without quoting or
// escaping, so the narrow forms that parse_fleet enforces are what keep the output well formed.
// haproxy_config joins the constant parts with computed lines in a fixed order, because HAProxy
// reads a line as part of the section opened last. The crosslink map and the frontend rules must
// agree on what a code looks like.
static std::string endpoint_text(const Endpoint& e) { return e.address + ":" + std::to_string(e.port); }

// Has to match the login_code pattern in FRONTEND_RULES, ^[A-Z0-9]{9}$. If only one of the two
// changed, the map would hold codes that the proxy never looks up, or lack ones that it does.
static bool client_code(const std::string& code) {
    if (code.size() != 9) return false;
    for (char c : code)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Only the source is judged, since game_key can write any target. The source becomes the first
// word of a map line as it is, so this check also keeps blanks and '#' out of it. On success,
// reason is left as it was.
bool crosslink_routable(const Crosslink& link, std::string& reason) {
    if (!client_code(link.from)) {
        reason = "no client can send the code \"" + link.from + "\"";
        return false;
    }
    return true;
}

// A target the map holds as it is: printable, no blank, no '#' and no '~'.
static bool plain_target(const std::string& target) {
    // An empty target would leave a map line with a code and no value.
    if (target.empty()) return false;
    // The bytes are taken as unsigned so that those from 128 up pass; as negative chars they would
    // count as below a blank. '~' is refused because it marks an encoded key: the target "~41"
    // becomes "~7E3431" and cannot be mistaken for an encoded one.
    for (unsigned char c : target)
        if (c <= ' ' || c == 127 || c == '#' || c == '~') return false;
    return true;
}

// Example: "AB C" holds a blank, so it becomes "~41422043", while "ABC" stays "ABC" and the empty
// target becomes "~" alone. Two digits for every byte keep the keys of different targets
// different.
std::string game_key(const std::string& target) {
    if (plain_target(target)) return target;
    static const char HEX[] = "0123456789ABCDEF";
    std::string key = "~";
    for (unsigned char c : target) {
        // The high half of the byte comes first: a blank, 0x20, gives "20". As c is unsigned, both
        // indexes stay within 0 to 15.
        key += HEX[c >> 4];
        key += HEX[c & 15];
    }
    return key;
}

// Opens the global section and leaves it open: haproxy_config still adds the threads, CPU, socket,
// peer and maxconn lines to it before DEFAULTS_PART starts the next section.
static const char* const GLOBAL_PART =
    "global\n"
    "    # A master process and one worker. On SIGUSR2 (systemctl reload) the\n"
    "    # master starts a new worker with the new files; the old worker stops\n"
    "    # listening but keeps every player it holds until the connection ends.\n"
    "    master-worker\n"
    "    # The threads of the fleet file's threads line (4 without one), and no\n"
    "    # limit on new sessions: each hub that trusts the proxy queues a whole\n"
    "    # login storm's connections (1024) itself. Debian's HAProxy 2.6 once\n"
    "    # stopped on an internal check when many threads met a session rate\n"
    "    # limit in a storm; without the limit it has not.\n";

// Explains the "expose-fd listeners" option of the stats socket line, so haproxy_config appends
// that line directly after it.
static const char* const LISTENERS_PART =
    "    # The listening sockets pass from the old worker to the new one, so no\n"
    "    # connection attempt is refused during a reload.\n";

static const char* const DEFAULTS_PART =
    "defaults\n"
    "    mode tcp\n"
    "    # Longer than the hub's own 15 s idle limit, so it is always the hub\n"
    "    # that ends a silent player, with its own log line.\n"
    "    timeout client 60s\n"
    "    timeout server 60s\n"
    "    # A hub's backlog overflows in a login storm and its kernel drops the\n"
    "    # SYN, resent after 1 s and 3 s: wait for those, then try again. Never\n"
    "    # on another hub (no redispatch): a game moves only when its hub is\n"
    "    # marked down, below.\n"
    "    timeout connect 5s\n"
    "    retries 3\n"
    "    timeout check 3s\n"
    "\n";

// Kept whole in one constant: appended as a short literal, the compiler
// writes it in overlapping pieces that read as a misspelling in the binary.
static const char* const PLAYERS_HEAD =
    "# The one address players use.\n"
    "frontend players\n";

// Kept apart from FRONTEND_RULES because the ban rule, whose path is known only at run time, goes
// between the two. The delay governs the content rules alone; the connection rules are decided
// before any data is read.
static const char* const FRONTEND_DELAY =
    "    # How long the proxy waits for a login before it gives up looking: a\n"
    "    # connection is never held here longer than this. Whatever has not\n"
    "    # shown a whole login by then goes to a hub as it is, which handles it\n"
    "    # exactly as if the client had connected directly.\n"
    "    tcp-request inspect-delay 5s\n";

// The order counts. track-sc0 must come before the rule that reads sc0_conn_cur, and the new
// connection is already in that count, so "gt 1" means a second one. An accept ends the content
// rules, so a connection that is no login never gets a txn.code. The code is 9 bytes from offset
// 135, hence the 144 bytes login_whole asks for.
static const char* const FRONTEND_RULES =
    "    # One connection per client address across the whole fleet, as one hub\n"
    "    # has it: a second one is closed at once, silently.\n"
    "    tcp-request connection track-sc0 src table per_address\n"
    "    tcp-request connection reject if { sc0_conn_cur gt 1 }\n"
    "    # A login is opcode 1 and 144 bytes; its product code is bytes 135 to\n"
    "    # 143, and a client's code is 9 letters A-Z or digits.\n"
    "    acl login_first req.payload(0,1) -m bin 01\n"
    "    acl login_whole req.len ge 144\n"
    "    acl login_code req.payload(135,9) -m reg ^[A-Z0-9]{9}$\n"
    "    # Any other first packet goes on at once to a hub, which logs and drops\n"
    "    # it. So does a login with a bad code, unplaced (no game).\n"
    "    tcp-request content accept if !login_first\n"
    "    tcp-request content set-var(txn.code) req.payload(135,9) if login_whole login_code\n"
    "    # The game is the code after the catalogue's crosslinks, followed one\n"
    "    # step as the hub follows them.\n";

// Exactly one of the first two rules applies when there is a code: the link wins if the map had
// one, else the code is the game. The result is not looked up again, which makes it one step.
// Without a code txn.game stays unset, and the tracking and stick rules are passed over. The text
// ends by opening backend per_address, whose stick-table line haproxy_config must append next.
static const char* const FRONTEND_TAIL =
    "    tcp-request content set-var(txn.game) var(txn.link) if { var(txn.link) -m found }\n"
    "    tcp-request content set-var(txn.game) var(txn.code) if !{ var(txn.link) -m found } { var(txn.code) -m found }\n"
    "    # The game's entry in the placement table is held while it has players\n"
    "    # here, so it does not expire under them.\n"
    "    tcp-request content track-sc1 var(txn.game) table hubs if { var(txn.game) -m found }\n"
    "    default_backend hubs\n"
    "\n"
    "# Connections per client address, for the rule above. Kept by each proxy\n"
    "# for its own connections; an address with a connection keeps its entry,\n"
    "# so the table holds at least one for each connection the frontend takes.\n"
    "backend per_address\n";

// The name "hubs" is used by default_backend and track-sc1 in FRONTEND_TAIL, and "fleet" is the
// peers section haproxy_config writes, so a rename has to reach all of them. The stick rule is
// consulted first; the hash places only a game with no usable entry. The server lines follow this
// text.
static const char* const HUBS_HEAD =
    "backend hubs\n"
    "    # A new game's place: its code hashed onto a ring of the hubs. Adding a\n"
    "    # hub moves only the new games that hash to it, and a hub that is down\n"
    "    # passes its new games to the next one on the ring.\n"
    "    balance hash var(txn.game)\n"
    "    hash-type consistent\n"
    "    # Once placed, a game stays on its hub: every login of it goes where\n"
    "    # the game already is, while that hub is up, even after a reload or a\n"
    "    # hub added. Only when its hub is down does a game move, with its next\n"
    "    # login, to a live hub, and it stays there when its old hub returns.\n"
    "    # The table is shared with the peers above.\n"
    "    stick-table type string len 9 size 100k expire 24h store conn_cur peers fleet\n"
    "    stick on var(txn.game) if { var(txn.game) -m found }\n"
    "    # Each hub is told the player's address in a PROXY v2 header, and so is\n"
    "    # each health check (a LOCAL header, which the hub closes silently).\n"
    "    # A hub is out after 3 failed checks a second apart, back after 2\n"
    "    # good ones. When it is out, the players it still has are cut off, as\n"
    "    # if it had stopped: its games then move whole to live hubs with their\n"
    "    # next logins, and are never split between a hub that seemed dead and\n"
    "    # one that took them over. The id places the hub on the ring; it comes\n"
    "    # from the hub's name, so the order of the fleet file does not matter.\n";

// Each limit derives from the one before. If HUB_CONNECTIONS were 1000 and PROXY_OWN_CONNECTIONS
// 100, three hubs would give 3000 for the frontend, 3100 for the process and 6200 descriptors.
ProxyLimits proxy_limits(size_t hubs) {
    ProxyLimits limits;
    limits.frontend_maxconn = hubs * HUB_CONNECTIONS;
    limits.global_maxconn = limits.frontend_maxconn + PROXY_OWN_CONNECTIONS;
    limits.descriptors = 2 * limits.global_maxconn;
    // Never fewer entries than the frontend's connections, as each of them may come from a
    // different address and holds its entry while open.
    limits.per_address_entries = std::max<size_t>(PER_ADDRESS_MIN_ENTRIES, limits.frontend_maxconn);
    return limits;
}

std::string haproxy_config(const Fleet& fleet, const ConfigPaths& paths) {
    std::string out;
    out += "# HAProxy in front of a fleet of Solvantrix hubs. Generated by\n";
    out += "# solvantrix-hub-fleet from " + paths.fleet_file + ": edit that file and\n";
    out += "# run the tool again rather than this one.\n";
    out += GLOBAL_PART;
    out += "    nbthread " + std::to_string(fleet.threads) + "\n";
    // A cpu_count of 0 means no cpus line. Otherwise parse_fleet has made it equal to threads, as
    // "auto:" needs to pair them one to one: "0,2,4-7" names 6 CPUs and gives "cpu-map auto:1/1-6
    // 0 2 4-7".
    if (fleet.cpu_count) {
        out += "    # Each thread on a CPU of its own (the fleet file's cpus line): a thread\n";
        out += "    # that the kernel moves between CPUs holds up the relays it carries.\n";
        out += "    cpu-map auto:1/1-" + std::to_string(fleet.threads) + " " + fleet.cpu_sets + "\n";
    }
    out += LISTENERS_PART;
    // Level admin is what permits the add acl and del acl commands on this socket.
    out += "    stats socket " + paths.run_dir + "/solvantrix-fleet.sock mode 600 level admin expose-fd listeners\n";
    out += "    # This proxy's name among the peers below.\n";
    // HAProxy finds its own entry in the peers section by this name, so the caller must pass one
    // listed there: LONE_PEER_NAME when the fleet has no peer lines, otherwise the name of one of
    // its peers.
    out += "    localpeer " + paths.local_peer + "\n";
    ProxyLimits limits = proxy_limits(fleet.hubs.size());
    out += "    # The players' frontend below, and room for this socket and the peers.\n";
    out += "    # Two descriptors a connection, the client's and the hub's: HAProxy\n";
    out += "    # raises its own open-file limit from this number (started as root, as\n";
    out += "    # Debian's unit does) to more than " + std::to_string(limits.descriptors) + ".\n";
    out += "    maxconn " + std::to_string(limits.global_maxconn) + "\n";
    out += "\n";
    out += DEFAULTS_PART;
    out += "# The proxies that share the placement table: on a reload the old worker\n";
    out += "# hands it to the new one through its own entry; with a second proxy, the\n";
    out += "# two keep each other's placements.\n";
    out += "peers fleet\n";
    if (fleet.peers.empty()) {
        out += std::string("    peer ") + LONE_PEER_NAME + " " + LONE_PEER_ENDPOINT + "\n";
    } else {
        for (const FleetPeer& peer : fleet.peers) out += "    peer " + peer.name + " " + endpoint_text(peer.endpoint) + "\n";
    }
    out += "\n";
    out += PLAYERS_HEAD;
    out += "    bind " + endpoint_text(fleet.listen) + "\n";
    out += "    # The most the hubs hold open, " + std::to_string(fleet.hubs.size()) + " x " +
           std::to_string(HUB_CONNECTIONS) + ": each hub's " + std::to_string(HUB_USERS) + " users and as many\n";
    out += "    # connections that it turns away or that wait for their header.\n";
    out += "    maxconn " + std::to_string(limits.frontend_maxconn) + "\n";
    out += FRONTEND_DELAY;
    out += "    # The fleet's address bans, refused before anything else, so that a\n";
    out += "    # banned address reaches no hub and counts against nothing. The\n";
    out += "    # runtime API changes the list (add acl, del acl) without a reload.\n";
    out += "    tcp-request connection reject if { src -f " + paths.acl_path + " }\n";
    out += FRONTEND_RULES;
    // Must stand after the rule that sets txn.code and before FRONTEND_TAIL, which reads txn.link.
    // The map is given no default, so a code without a crosslink leaves txn.link unset, and the
    // "-m found" tests depend on that.
    out += "    tcp-request content set-var(txn.link) var(txn.code),map(" + paths.map_path + ")\n";
    out += FRONTEND_TAIL;
    // Completes the backend per_address that FRONTEND_TAIL opened.
    out += "    stick-table type ip size " + std::to_string(limits.per_address_entries) + " expire 10m store conn_cur\n";
    out += "\n";
    out += HUBS_HEAD;
    // server_id is hashed from the name, so renaming a hub moves its points on the ring, while a
    // new address alone does not.
    for (const FleetHub& hub : fleet.hubs) {
        out += "    server " + hub.name + " " + endpoint_text(hub.game) + " id " + std::to_string(hub.server_id) +
               " send-proxy-v2 check check-send-proxy inter 1s fall 3 rise 2 on-marked-down shutdown-sessions\n";
    }
    return out;
}

// Expects links that crosslink_routable accepted, since the source is written unchecked. A link
// from ABCDEFGHI to an empty target gives the line "ABCDEFGHI ~".
std::string crosslink_map(const std::vector<Crosslink>& links) {
    std::string out = "# The catalogue's crosslinks: a code as clients send it, then its game.\n";
    for (const Crosslink& link : links) out += link.from + " " + game_key(link.to) + "\n";
    return out;
}

// With no bans the result is still the comment line, which matches no address.
std::string banned_acl(const std::vector<std::string>& networks) {
    std::string out = "# The fleet's address bans, refused at the proxy: one network a line.\n";
    for (const std::string& network : networks) out += network + "\n";
    return out;
}

// Hubs without a status URL are left out. Names and URLs need no JSON escaping because valid_name
// and valid_url refuse quotes and backslashes.
std::string fleet_json(const Fleet& fleet) {
    std::string out = "{\n  \"hubs\": [";
    bool first = true;
    for (const FleetHub& hub : fleet.hubs) {
        if (hub.status_url.empty()) continue;
        // The separator goes before each entry, so the last one has no trailing comma, which JSON
        // forbids.
        out += first ? "\n" : ",\n";
        first = false;
        out += "    {\"name\": \"" + hub.name + "\", \"status\": \"" + hub.status_url + "\"}";
    }
    // If first is still true no hub was listed, and the bracket closes at once as an empty array.
    out += first ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::string prometheus_scrape_config(const Fleet& fleet) {
    std::string out =
        "# The exporters of the fleet's hubs, one target each, labelled with the\n"
        "# hub's name. Generated by solvantrix-hub-fleet; include it under\n"
        "# scrape_configs: in prometheus.yml.\n"
        "- job_name: solvantrix-hub\n"
        "  scrape_interval: 15s\n"
        "  # About 720 samples a scrape with the exporter's default --max-games\n"
        "  # and --max-groups; a scrape over the limit fails (up == 0).\n"
        "  sample_limit: 2000\n";
    // Gathered apart, because the form of the static_configs line depends on whether any hub has
    // an exporter.
    std::string targets;
    for (const FleetHub& hub : fleet.hubs) {
        if (!hub.has_exporter) continue;
        targets += "    - targets: ['" + endpoint_text(hub.exporter) + "']\n";
        targets += "      labels:\n";
        targets += "        hub: '" + hub.name + "'\n";
    }
    // A bare "static_configs:" would be a YAML null; the brackets make it an empty list.
    out += targets.empty() ? "  static_configs: []\n" : "  static_configs:\n" + targets;
    return out;
}

// Expects a hub with has_exporter set and a fleet with a prometheus address, as both go into the
// text unchecked.
std::string exporter_drop_in(const Fleet& fleet, const FleetHub& hub, const std::string& fleet_file,
                             const std::string& exporter_program) {
    std::string out;
    out += "# The exporter of hub " + hub.name + " as " + fleet_file + " has it: listening on\n";
    out += "# " + endpoint_text(hub.exporter) + " and answering the fleet's Prometheus at " + fleet.prometheus + ".\n";
    out += "# Generated by solvantrix-hub-fleet. On " + hub.name + "'s machine, install it as\n";
    out += "# /etc/systemd/system/solvantrix-hub-exporter.service.d/fleet.conf, then run\n";
    out += "# systemctl daemon-reload && systemctl restart solvantrix-hub-exporter.\n";
    out += "[Service]\n";
    // The empty assignment clears the packaged unit's command. Without it the next line would add
    // a second ExecStart, which systemd accepts only for oneshot services.
    out += "ExecStart=\n";
    // The packaged unit's control socket stays, for the draining state and
    // the bans in the metrics.
    out += "ExecStart=" + exporter_program + " --listen " + endpoint_text(hub.exporter) +
           " --status /run/solvantrix-hub-exporter/www/status.xml --control /run/solvantrix-hub/control.sock\n";
    // No empty assignment comes before this one, so the address is added to those the unit already
    // allows.
    out += "IPAddressAllow=" + fleet.prometheus + "\n";
    return out;
}
