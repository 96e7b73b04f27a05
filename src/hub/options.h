// The hub's command line: where it listens and which peers are trusted
// proxies. Parsing is a pure function over argv, so tests call it directly
// and main only acts on its answer.
#pragma once

#include "hub/hub.h"

#include <cstdint>
#include <string>
#include <vector>

// An IPv4 network: the address's first prefix_length bits are the network.
struct Ipv4Cidr {
    uint8_t network[4];     // host bits zero
    uint8_t prefix_length;  // 0 to 32
};

// The widest trusted network taken without --trust-wide-proxy-networks.
constexpr uint8_t MIN_TRUSTED_PREFIX = 8;

// True when the address lies inside the network.
bool cidr_contains(const Ipv4Cidr& cidr, const uint8_t address[4]);
// Four dotted decimal bytes, nothing else.
bool ipv4_from_text(const std::string& text, uint8_t out[4]);
// "a.b.c.d/len" with no bits set past the prefix, or a single address.
bool ipv4_cidr_from_text(const std::string& text, Ipv4Cidr& cidr);

struct HubOptions {
    uint8_t listen_address[4] = {0, 0, 0, 0};
    uint16_t listen_port = HUB_PORT;
    // Peers whose connections must start with a PROXY header.
    std::vector<Ipv4Cidr> trusted_proxies;
    // The operators' control socket; empty for none.
    std::string control_path;
};

// The listener's backlog: PROXIED_LISTEN_BACKLOG once any proxy is
// trusted, LISTEN_BACKLOG for a hub that only clients reach.
int listen_backlog_for(const HubOptions& options);

// What the command line asks for.
enum class CommandAction {
    RunHub,       // listen and run with the options
    ShowHelp,     // print the usage on standard output, exit 0
    ShowVersion,  // print the version on standard output, exit 0
    Refuse,       // print the problem on standard error, exit 2
    // Where the platform has services (Windows): install the hub as the
    // service service_name, remove it, or run as it (the service manager's
    // command line). Elsewhere these options are refused.
    InstallService,
    RemoveService,
    RunService,
};

// The service's name unless --name gives one.
constexpr const char* DEFAULT_SERVICE_NAME = "solvantrix-hub";

struct ParsedCommandLine {
    CommandAction action = CommandAction::RunHub;
    HubOptions options;
    std::string problem;  // for Refuse: one line, without the program name or line end
    std::string service_name = DEFAULT_SERVICE_NAME;
    bool service_name_given = false;
    // --trust-wide-proxy-networks: a trusted network may be wider than a /8.
    bool trust_wide_proxy_networks = false;
    // The installed service's working directory; "" for the default.
    std::string service_data_dir;
    // The hub's own options as "--option=value" words, for the command line
    // an installed service runs with.
    std::vector<std::string> hub_words;
};

// Reads argv[1..argc-1]. Every option's value may follow as the next word or
// after '=' ("--listen=127.0.0.1:0"). Never touches anything outside.
ParsedCommandLine parse_command_line(int argc, const char* const* argv);

// The usage text (several lines, each ending in \n) and the version line.
const char* usage_text();
std::string version_line();

// "solvantrix-hub: <problem>\n", the form of every line the hub writes on
// standard error.
std::string error_line(const std::string& problem);
