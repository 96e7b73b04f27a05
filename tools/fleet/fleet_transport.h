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
    std::string program = "solvantrix-hub-fleet";   // the tool on the hub's machine
};

// The rows as the text that goes to the hub's machine: a first line, one
// line per name or crosslink with its fields in hexadecimal (so no byte of
// a name needs quoting), and a last line, whose absence shows a cut.
std::string rows_text(const CatalogueRows& rows);
// Reads that text. Returns "" or the reason it is refused.
std::string parse_rows_text(const std::string& text, CatalogueRows& rows);

// Writes the rows into the hub's catalogue, on whatever machine it is.
// Returns "" or the reason.
std::string copy_rows_to_hub(const FleetHub& hub, const CatalogueRows& rows, const RemoteSettings& remote);
