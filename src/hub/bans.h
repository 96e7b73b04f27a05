// The operators' bans: addresses refused at admission, MACs, nicknames and
// product codes refused at login. Kept in memory, read from the catalogue's
// bans table at start and written back on every change, so they outlast a
// restart; a ban with an end is gone by itself once its end has come.
#pragma once

#include "hub/options.h"
#include "protocol/fields.h"

#include <cstdint>
#include <string>
#include <vector>

enum class BanKind { Ip, Mac, Nick, Code };

struct Ban {
    BanKind kind;
    std::string value;   // canonical text, as shown and stored
    Ipv4Cidr network;    // for Ip
    MacAddress mac;      // for Mac
    int64_t until;       // calendar second at which it ends; 0 for never
    std::string reason;  // may be empty
};

struct BanList {
    std::vector<Ban> bans;  // in the order they were added
    bool table_present;     // the catalogue has a bans table
    int64_t next_end;       // the earliest until of all bans; 0 when none ends
};

extern BanList ban_list;

// Reads the bans table (a catalogue without one bans nothing).
void bans_load();
// Makes a ban from a kind word (ip, mac, nick, code) and its value; returns
// "" or what is wrong, in one line.
std::string ban_from_text(const std::string& kind, const std::string& value, Ban& ban);
// Adds or replaces the ban of that kind and value, in memory and in the
// catalogue; returns "" or what is wrong.
std::string bans_add(const Ban& ban);
// Lifts the ban of that kind and value; returns "" or what is wrong.
std::string bans_remove(BanKind kind, const std::string& value);
// "ip 10.0.0.0/8", "nick Name": how lines name a ban.
std::string ban_name(const Ban& ban);

// The ban that keeps an address out, or null.
const Ban* ban_on_address(const Ipv4Address& ip);
// The ban that refuses a login, or null; code is checked both as sent and
// as the catalogue resolved it.
const Ban* ban_on_login(const MacAddress& mac, const Nickname& nickname, const ProductCode& code);
// Logs the refusal of an address, at most once a minute per address, so that
// a banned peer that reconnects in a loop cannot flood the log.
void log_address_refused(const Ipv4Address& ip, const Ban& ban);
// Ends the bans whose end has come (cheap when none is due).
void bans_end_due();
