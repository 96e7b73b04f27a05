// The exporter's command line and what it makes of it.
#pragma once

#include "net/address_text.h"

#include <string>

// Next to the hub's own port 27312, and away from the range that exporters
// customarily take their ports from.
constexpr unsigned DEFAULT_EXPORTER_PORT = HUB_PORT + 1;

struct ExporterOptions {
    std::string host = "127.0.0.1";  // IPv4 dotted quad
    unsigned port = DEFAULT_EXPORTER_PORT;
    std::string status_path = "www/status.xml";
    std::string www_dir;  // the dashboard's files; empty: not served
    // The hub's listening address, probed at every scrape; port 0: no probe.
    std::string hub_host = "0.0.0.0";
    unsigned hub_port = HUB_PORT;
    // The hub's control socket, asked at every scrape; empty: not asked.
    std::string control_path;
    unsigned max_games = 50;   // games with series of their own
    unsigned max_groups = 10;  // groups with series of their own, per game
    bool help = false;
};

std::string exporter_usage();
// Fills options from argv; returns what is wrong, empty when it is fine.
std::string parse_exporter_options(int argc, char** argv, ExporterOptions& options);
// A dotted quad, each part 0 to 255.
bool is_ipv4(const std::string& text);
// HOST:PORT into host and port; false when it is not one.
bool parse_listen_address(const std::string& text, std::string& host, unsigned& port);
