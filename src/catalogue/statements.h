// Every statement run on a product catalogue, by the hub, its first-run
// step and the fleet tool, in one place, so that a program that follows a
// crosslink or reads a name does it with the very text the hub runs. The
// hub's texts are fixed: they are to stay as they are, byte for byte.
#pragma once

// The hub, at a login: one crosslink of a code, whether the code is listed,
// and a new code with itself as its display name.
constexpr const char* SELECT_CROSSLINK = "SELECT id_to FROM crosslinks WHERE id_from=?;";
constexpr const char* SELECT_PRODUCT = "SELECT * FROM productids WHERE id=?;";
constexpr const char* INSERT_PRODUCT = "INSERT INTO productids(id, name) VALUES(?, ?);";
// The status page: a game's display name.
constexpr const char* SELECT_DISPLAY_NAME = "SELECT name FROM productids WHERE id=?;";

// The hub's bans. An update keeps the row where it was, so the order of the
// bans stays.
constexpr const char* SELECT_BANS = "SELECT kind, value, until, reason FROM bans ORDER BY rowid;";
constexpr const char* PUT_BAN =
    "INSERT INTO bans(kind, value, until, reason) VALUES(?, ?, ?, ?) "
    "ON CONFLICT(kind, value) DO UPDATE SET until=excluded.until, reason=excluded.reason;";
constexpr const char* DELETE_BAN = "DELETE FROM bans WHERE kind=? AND value=?;";
constexpr const char* DELETE_ENDED = "DELETE FROM bans WHERE until IS NOT NULL AND until<=?;";
// The fleet tool: whether a catalogue has the bans table, the statement
// that gives one made before bans existed (as the operators' guide gives
// it), and the bans whose end has not come by ?1, oldest first.
constexpr const char* SELECT_BANS_TABLE = "SELECT 1 FROM sqlite_master WHERE type='table' AND name='bans';";
constexpr const char* CREATE_BANS_TABLE =
    "CREATE TABLE IF NOT EXISTS bans (kind TEXT NOT NULL, value TEXT NOT NULL, until INTEGER,"
    " reason TEXT NOT NULL DEFAULT '', PRIMARY KEY (kind, value));";
constexpr const char* SELECT_BANS_IN_FORCE =
    "SELECT kind, value, ifnull(until, 0), reason FROM bans WHERE until IS NULL OR until>?1 ORDER BY rowid;";

// The first-run step: a file is a catalogue when both of these prepare
// (the tables and the columns the hub reads and writes), and empty when it
// holds no schema at all.
constexpr const char* const CATALOGUE_SHAPE_CHECKS[] = {
    "SELECT id, name FROM productids;",
    "SELECT id_from, id_to FROM crosslinks;",
};
constexpr const char* COUNT_SCHEMA_ENTRIES = "SELECT count(*) FROM sqlite_master;";

// The fleet tool: every code that has a crosslink (each then followed with
// SELECT_CROSSLINK, as the hub follows it), the rows a hub takes from the
// fleet's catalogue, and their writing into a hub's own.
constexpr const char* SELECT_CROSSLINK_SOURCES = "SELECT DISTINCT id_from FROM crosslinks ORDER BY id_from;";
constexpr const char* SELECT_NAMES = "SELECT id, name FROM productids WHERE id IS NOT NULL AND name IS NOT NULL ORDER BY id;";
constexpr const char* SELECT_CROSSLINKS =
    "SELECT id_from, id_to FROM crosslinks WHERE id_from IS NOT NULL ORDER BY id_from;";
constexpr const char* BEGIN_REPLACING_CROSSLINKS = "BEGIN IMMEDIATE; DELETE FROM crosslinks;";
constexpr const char* INSERT_CROSSLINK = "INSERT INTO crosslinks(id_from, id_to) VALUES(?1, ?2);";
// A name for a code the hub lists already, then the codes it does not list
// yet (a code is one row).
constexpr const char* RENAME_PRODUCT = "UPDATE productids SET name=?2 WHERE id=?1;";
constexpr const char* INSERT_PRODUCT_IF_ABSENT =
    "INSERT INTO productids(id, name) SELECT ?1, ?2 WHERE NOT EXISTS"
    " (SELECT 1 FROM productids WHERE id=?1);";
