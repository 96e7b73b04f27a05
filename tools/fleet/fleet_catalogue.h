// The fleet's catalogue and the hubs' own: the fleet's rows read once, then
// written into each hub's catalogue as that file's owner, in one
// transaction. Every catalogue is opened without following a link and
// without trusting what its schema says, since a hub's file belongs to the
// hub's user and the tool runs as root.
#pragma once

#include "fleet_config.h"

#include <cstdint>
#include <functional>
#include <sqlite3.h>
#include <string>
#include <utility>
#include <vector>

// A row of a catalogue's bans table, as the hub stores it.
struct FleetBan {
    std::string kind;    // ip, mac, nick or code
    std::string value;   // its canonical text
    int64_t until = 0;   // calendar second of its end; 0 for never
    std::string reason;
};

// What a hub takes from the fleet's catalogue: every code's display name,
// every crosslink and every ban still in force, as stored.
struct CatalogueRows {
    std::vector<std::pair<std::string, std::string>> names;       // id, name
    std::vector<std::pair<std::string, std::string>> crosslinks;  // id_from, id_to
    std::vector<FleetBan> bans;
};

// Opens a catalogue (read-only unless WRITABLE) that is not a link, with
// SQLite's defensive mode on and its trust in the schema off. Returns null
// with the reason.
sqlite3* open_catalogue(const std::string& path, bool writable, std::string& reason);

// The fleet's crosslinks that the proxy can follow, each source resolved
// with the hub's own SELECT_CROSSLINK (catalogue/statements.h); the others, with why, in SKIPPED.
std::string read_crosslinks(const std::string& path, std::vector<Crosslink>& links, std::vector<std::string>& skipped);

// Every name and crosslink of the fleet's catalogue, and its bans whose end
// has not come by NOW (none from a catalogue without a bans table).
std::string read_catalogue_rows(const std::string& path, CatalogueRows& rows, int64_t now);

// Makes an open hub catalogue say what the fleet's says, in one
// transaction: the same crosslinks, the fleet's display names and bans.
// Codes the hub registered by itself, and its own bans, stay. Returns ""
// or the reason.
std::string apply_catalogue_rows(sqlite3* db, const CatalogueRows& rows);

// Adds a ban to an open catalogue (replacing the one of its kind and
// value), or with ADD false lifts it, in one transaction; a catalogue
// without a bans table gets the table first. Returns "" or the reason.
std::string change_ban(sqlite3* db, const FleetBan& ban, bool add);

// Runs WRITE on the catalogue at PATH on this machine, opened writable in
// a child that runs as the file's owner (when the tool runs as root). The
// file must be a plain file, not a link. Returns "" or the reason.
std::string write_local_catalogue(const std::string& path, const std::function<std::string(sqlite3*)>& write);

// apply_catalogue_rows on a hub catalogue on this machine, in a child that
// runs as the file's owner (when the tool runs as root). The file must be
// a plain file, not a link. Returns "" or the reason.
std::string copy_to_local_catalogue(const std::string& path, const CatalogueRows& rows);
