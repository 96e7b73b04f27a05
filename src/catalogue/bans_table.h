// The catalogue's bans table: read once at start, written by every change.
// Opened and closed within each call, like the rest of the catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BanRow {
    std::string kind;   // "ip", "mac", "nick" or "code"
    std::string value;  // canonical text of what is banned
    int64_t until;      // calendar second at which it ends; 0 for never
    std::string reason;
};

// Every row, in the order they were added. False when the catalogue has no
// bans table (or cannot be read): then the hub bans nothing.
bool bans_table_read(std::vector<BanRow>& rows);
// Adds the row, replacing one of the same kind and value. False on failure.
bool bans_table_put(const BanRow& row);
// Removes the row of that kind and value, if any. False on failure.
bool bans_table_delete(const std::string& kind, const std::string& value);
// Removes every row that has ended by now.
void bans_table_delete_ended(int64_t now);
