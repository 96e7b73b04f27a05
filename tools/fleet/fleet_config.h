// The files generated from a fleet: HAProxy's configuration and crosslink
// map, the dashboard's fleet.json and Prometheus's scrape configuration.
// Pure text in, text out, so tests compare them byte for byte.
#pragma once

#include "fleet_file.h"

#include <string>
#include <vector>

struct Crosslink {
    std::string from;  // a code as clients send it
    std::string to;    // the code of the game it joins, as the hub cuts it (9 characters at most)
};

struct ConfigPaths {
    std::string fleet_file;   // named in the header comment
    std::string map_path;     // the crosslink map HAProxy loads
    std::string acl_path;     // the banned addresses HAProxy refuses
    std::string run_dir;      // where HAProxy's admin socket lives
    std::string local_peer;   // this proxy's name among the peers
};

// The peer names used when the fleet file names none: one proxy, which
// still needs itself as a peer to hand its tables over on a reload.
constexpr const char* LONE_PEER_NAME = "local";
constexpr const char* LONE_PEER_ENDPOINT = "127.0.0.1:27390";

std::string haproxy_config(const Fleet& fleet, const ConfigPaths& paths);
std::string crosslink_map(const std::vector<Crosslink>& links);
// The addresses refused at the proxy: one network (canonical CIDR) a line.
std::string banned_acl(const std::vector<std::string>& networks);
std::string fleet_json(const Fleet& fleet);
std::string prometheus_scrape_config(const Fleet& fleet);

// The systemd drop-in for the exporter of a hub (which has one), on that
// hub's machine: it listens where the fleet file says and answers the
// fleet's Prometheus, so the fleet file is the one place for both.
// EXPORTER_PROGRAM is the installed exporter.
std::string exporter_drop_in(const Fleet& fleet, const FleetHub& hub, const std::string& fleet_file,
                             const std::string& exporter_program);

// Which of the catalogue's crosslinks the proxy can follow, as the hub
// follows them: those from a code a client can send (9 letters A-Z or
// digits). The reason for the others goes to reason.
bool crosslink_routable(const Crosslink& link, std::string& reason);

// The name the proxy places a crosslink's game by: the target itself, or,
// for a target the map cannot hold as it is (empty, or with a blank, a
// control character, '#' or '~'), '~' and its bytes in hexadecimal. No
// client's code starts with '~', so such a game never meets another, and
// all codes crosslinked to one target, even the empty one the hub keeps
// as a game of its own, still reach one hub.
std::string game_key(const std::string& target);
