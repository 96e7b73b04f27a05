// The fleet file: what an operator writes to describe a fleet of hubs behind
// HAProxy, read into plain records. Everything the proxy needs beyond it is
// generated (fleet_config.h).
#pragma once

#include "net/address_text.h"

#include <cstdint>
#include <string>
#include <vector>

struct Endpoint {
    std::string address;  // dotted IPv4
    uint16_t port = 0;
};

struct FleetHub {
    std::string name;
    Endpoint game;                // where the hub listens (--listen)
    bool has_exporter = false;
    Endpoint exporter;            // its exporter's /metrics
    std::string status_url;       // its status page, for the dashboard
    std::string catalogue_path;   // its database.db, kept in step with the fleet's
    std::string control_path;     // its control socket, for a hub on this machine
    std::string ssh_destination;  // [USER@]HOST the catalogue is on, or "" for this machine
    uint32_t server_id = 0;       // HAProxy's server id, derived from the name
    int line = 0;
};

struct FleetPeer {
    std::string name;
    Endpoint endpoint;
    int line = 0;
};

struct Fleet {
    Endpoint listen{"0.0.0.0", HUB_PORT};
    std::string catalogue_path;  // the fleet's one catalogue
    std::string prometheus;      // the address the fleet's Prometheus scrapes from, or ""
    int threads = 4;             // HAProxy's threads (nbthread)
    bool threads_given = false;
    std::string cpu_sets;        // the cpus line's CPUs as cpu-map takes them, or ""
    int cpu_count = 0;           // how many CPUs that is; 0 without a cpus line
    int cpus_line = 0;
    std::vector<FleetPeer> peers;
    std::vector<FleetHub> hubs;
};

// Reads the fleet file's text. Returns "" or the first mistake as
// "LINE: reason" (LINE 0 for a fault of the whole file).
std::string parse_fleet(const std::string& text, Fleet& fleet);

// An ssh destination, [USER@]HOST of letters, digits, '.', '-' and '_',
// that ssh cannot read as an option or anything else.
bool valid_destination(const std::string& text);

// The server id of a hub: a hash of its name, so that a game's place on the
// hash ring depends on the names of the hubs and not on their order.
uint32_t server_id_for(const std::string& name);
