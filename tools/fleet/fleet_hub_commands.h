// The operators' commands that the fleet tool fans out to every hub: a ban
// (added or lifted), an announce, a drain. Read with the hub's own parser,
// so the tool takes exactly what a hub takes and no other command; then, on
// each hub's machine, a ban goes into the hub's catalogue (so it holds
// after a restart) and the line to the live hub's control socket. HAProxy,
// in front, gets the address bans through its runtime API.
#pragma once

#include "fleet_catalogue.h"
#include "fleet_config.h"

#include "hub/control_commands.h"

#include <cstdint>
#include <string>
#include <vector>

struct FleetCommand {
    std::string line;     // as the hubs are sent it
    ControlCommand parsed;
    FleetBan ban;         // for a ban: kind, canonical value, end, reason
};

// Reads an operator's line. Only ban add, ban del, announce and drain are
// taken; NOW (calendar seconds) dates a ban's end. Returns "" or what is
// wrong.
std::string parse_fleet_command(const std::string& line, int64_t now, FleetCommand& command);

// On the hub's machine: writes a ban into the catalogue at CATALOGUE (when
// given) as its owner, then sends the line to the hub's control socket at
// CONTROL. A ban reaches the catalogue of a hub that is not running, for
// its next start; an announce or a drain needs the hub. REPLY says what
// was done. Returns "" or why it failed.
std::string run_hub_command(const std::string& catalogue, const std::string& control, const std::string& line,
                            std::string& reply);

// The networks of the address bans among BANS, for HAProxy's ACL file.
std::vector<std::string> banned_networks(const std::vector<FleetBan>& bans);

// Sends one command to HAProxy's runtime API on the socket at PATH and
// returns "" when it answered with nothing (as add acl and del acl do on
// success), or what it said or why it could not be asked.
std::string haproxy_runtime(const std::string& path, const std::string& command);

// The words after "exporter" in a hub machine's request: the hub's name,
// its exporter's ADDRESS:PORT, the fleet's Prometheus and the fleet file's
// path in hexadecimal, from which its drop-in is made as on the proxy
// machine (exporter_drop_in).
std::string exporter_request(const Fleet& fleet, const FleetHub& hub, const std::string& fleet_file);

// On the hub's machine: makes the drop-in the request describes (every
// word read as the fleet file's would be) and, when it differs from the
// file at DROP_IN, writes it there (a new file renamed into place) and has
// SYSTEMCTL reload systemd and restart UNIT. Returns "" or why not; REPLY
// says what was done.
std::string install_exporter_drop_in(const std::string& words, const std::string& drop_in, const std::string& unit,
                                     const std::string& systemctl, const std::string& exporter_program,
                                     std::string& reply);
