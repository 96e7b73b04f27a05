// How the fleet's rows reach a hub's catalogue: written on this machine, or
// handed over ssh to the fleet tool on the hub's machine, which writes them
// there (--apply-catalogue). One function per way, chosen per hub, so that
// other work for the hubs can go the same ways.
#pragma once

#include "fleet_catalogue.h"
#include "fleet_file.h"

#include <string>

struct RemoteSettings {
    std::string ssh = "ssh";                        // the ssh client
    // Once the tool on the hub's machine, which its key's forced command
    // now names; still taken on the command line.
    std::string program = "solvantrix-hub-fleet";
};

// The rows as the text that goes to the hub's machine: a first line, one
// line per name or crosslink with its fields in hexadecimal (so no byte of
// a name needs quoting), and a last line, whose absence shows a cut.
std::string rows_text(const CatalogueRows& rows);
// Reads that text. Returns "" or the reason it is refused.
std::string parse_rows_text(const std::string& text, CatalogueRows& rows);

// What the tool asks of a hub's machine over ssh, where a forced command
// (--serve-hub) reads it from SSH_ORIGINAL_COMMAND: the rows, which follow
// on standard input; or one operator's command, "control" and the line in
// hexadecimal. Nothing else is taken, and only letters, digits and one
// blank ever travel, so nothing a shell could read differently.
constexpr const char* REQUEST_CATALOGUE = "catalogue";
constexpr const char* REQUEST_CONTROL = "control";
// "exporter" and its words (exporter_request): the exporter's drop-in.
constexpr const char* REQUEST_EXPORTER = "exporter";
// What a hub's machine asks of the proxy machine's key (--serve-rows) at
// the hub's start: the rows the last run published.
constexpr const char* REQUEST_ROWS = "rows";
// The most rows text taken, either way.
constexpr size_t MAX_ROWS_TEXT = 64u << 20;

// Bytes as lowercase hexadecimal, "-" for none; and back (false for
// anything else).
std::string hex(const std::string& bytes);
bool unhex(const std::string& text, std::string& out);

// Writes the rows into the hub's catalogue, on whatever machine it is.
// Returns "" or the reason.
std::string copy_rows_to_hub(const FleetHub& hub, const CatalogueRows& rows, const RemoteSettings& remote);

// Has the hub, on whatever machine it is, run one operator's command (a
// ban, an announce or a drain). REPLY is what the hub's side said. Returns
// "" or the reason it failed.
std::string command_hub(const FleetHub& hub, const std::string& line, const RemoteSettings& remote, std::string& reply);

// Has the hub's machine install its exporter's drop-in, as REQUEST (the
// words after "exporter") describes it. Returns "" or the reason.
std::string deliver_exporter_drop_in(const FleetHub& hub, const std::string& request, const RemoteSettings& remote,
                                     std::string& reply);

// On a hub's machine, at the hub's start: the rows the proxy machine at
// DESTINATION published, over ssh, within the deadline (seconds). Returns
// "" or the reason.
std::string pull_rows(const std::string& destination, const RemoteSettings& remote, int deadline_seconds,
                      CatalogueRows& rows);
