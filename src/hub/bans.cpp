// The ban list: parsing, matching, ending and persistence.
#include "hub/bans.h"

#include "catalogue/bans_table.h"
#include "hub/log.h"
#include "net/address_text.h"
#include "platform/clock.h"

#include <cstdio>
#include <cstring>

// Keeps the bans in memory and mirrors each change to the catalogue's bans table. Text from a row
// or an operator becomes a Ban with a canonical value, and that value with the kind identifies it
// in both places. Address and login checks scan the list in order and return the first ban in
// force that matches. The earliest end is cached and recomputed after every change to the list, so
// the pass that ends bans can return early.
BanList ban_list{};

// An address refusal is logged again only after this long.
constexpr int64_t REFUSAL_LOG_INTERVAL_SECONDS = 60;
// The addresses refused most recently; an older one may be logged again
// sooner once it is pushed out.
constexpr size_t REFUSAL_MEMORY = 64;

// A logged_at of 0 marks a slot not used yet.
struct RecentRefusal {
    Ipv4Address ip;
    int64_t logged_at;
};
static RecentRefusal recent_refusals[REFUSAL_MEMORY];
static size_t recent_refusal_next = 0;

// Indexed by BanKind, so the order must match the enum; kind_from_word turns the index back into
// the kind.
static const char* const KIND_WORDS[] = {"ip", "mac", "nick", "code"};

static const char* kind_word(BanKind kind) { return KIND_WORDS[static_cast<int>(kind)]; }

static bool kind_from_word(const std::string& word, BanKind& kind) {
    for (int i = 0; i < 4; ++i)
        if (word == KIND_WORDS[i]) {
            kind = static_cast<BanKind>(i);
            return true;
        }
    return false;
}


static bool code_text_valid(const std::string& text) {
    if (text.empty() || text.size() > PRODUCT_CODE_SIZE) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Fills the field the kind is matched by and sets ban.value only on success. The text is rebuilt
// from the parsed network or MAC, so different spellings that parse alike count as one ban.
static std::string value_from_text(BanKind kind, const std::string& value, Ban& ban) {
    switch (kind) {
    case BanKind::Ip: {
        if (!ipv4_cidr_from_text(value, ban.network)) return "not an IPv4 network or address: " + value;
        char text[24];
        const uint8_t* n = ban.network.network;
        snprintf(text, sizeof text, "%u.%u.%u.%u/%u", n[0], n[1], n[2], n[3], ban.network.prefix_length);
        ban.value = text;
        return "";
    }
    case BanKind::Mac:
        if (!parse_mac(value, ban.mac.bytes)) return "not a MAC address (six hexadecimal bytes with colons): " + value;
        ban.value = mac_text(ban.mac.bytes);
        return "";
    case BanKind::Nick:
        if (value.empty() || value.size() > NICKNAME_SIZE) return "a nickname has 1 to 128 bytes";
        ban.value = value;
        return "";
    case BanKind::Code:
        if (!code_text_valid(value)) return "not a product code (1 to 9 of A-Z and 0-9): " + value;
        ban.value = value;
        return "";
    }
    return "unknown ban kind";
}

std::string ban_from_text(const std::string& kind, const std::string& value, Ban& ban) {
    ban = Ban{};
    if (!kind_from_word(kind, ban.kind)) return "a ban is on ip, mac, nick or code, not '" + kind + "'";
    return value_from_text(ban.kind, value, ban);
}

std::string ban_name(const Ban& ban) {
    return std::string(kind_word(ban.kind)) + " " + escaped(ban.value.data(), ban.value.size());
}

// Ends of 0, 500 and 300 give 300: a 0 in a ban means it never ends and is skipped, while a 0 in
// next_end means no end found yet.
static void recompute_next_end() {
    ban_list.next_end = 0;
    for (const Ban& ban : ban_list.bans)
        if (ban.until != 0 && (ban_list.next_end == 0 || ban.until < ban_list.next_end))
            ban_list.next_end = ban.until;
}

// Compares exact text, so value must already be in canonical form.
static Ban* find_ban(BanKind kind, const std::string& value) {
    for (Ban& ban : ban_list.bans)
        if (ban.kind == kind && ban.value == value) return &ban;
    return nullptr;
}

// A ban that ended while the hub was down is still loaded; next_end then lies in the past, and the
// next bans_end_due removes it.
void bans_load() {
    ban_list = BanList{};
    memset(recent_refusals, 0, sizeof recent_refusals);
    recent_refusal_next = 0;
    std::vector<BanRow> rows;
    ban_list.table_present = bans_table_read(rows);
    for (const BanRow& row : rows) {
        Ban ban;
        // A row the hub cannot read (written by hand) bans nothing.
        if (!ban_from_text(row.kind, row.value, ban).empty()) continue;
        ban.until = row.until;
        ban.reason = row.reason;
        ban_list.bans.push_back(ban);
    }
    recompute_next_end();
}

// The catalogue is written first, so a failed write leaves the list in memory unchanged.
std::string bans_add(const Ban& ban) {
    // The table may have been added to the catalogue since the start.
    std::vector<BanRow> rows;
    if (!ban_list.table_present) ban_list.table_present = bans_table_read(rows);
    if (!ban_list.table_present) return "the catalogue has no bans table, so no ban could outlast a restart";
    if (!bans_table_put({kind_word(ban.kind), ban.value, ban.until, ban.reason}))
        return "the ban could not be written to the catalogue";
    // Replacing in place keeps the ban's position, just as the table's update keeps its row.
    if (Ban* same = find_ban(ban.kind, ban.value)) *same = ban;
    else ban_list.bans.push_back(ban);
    recompute_next_end();
    return "";
}

std::string bans_remove(BanKind kind, const std::string& value) {
    Ban* ban = find_ban(kind, value);
    if (!ban) return std::string("no ban on ") + kind_word(kind) + " " + escaped(value.data(), value.size());
    if (!bans_table_delete(kind_word(kind), value)) return "the ban could not be removed from the catalogue";
    // The pointer's distance from the start of the vector gives the index to erase; the pointer
    // must not be used afterwards.
    ban_list.bans.erase(ban_list.bans.begin() + (ban - ban_list.bans.data()));
    recompute_next_end();
    return "";
}

// The end itself is excluded: a ban until 100 holds at 99 and no longer at 100. Asking the clock
// here means an ended ban stops matching even before bans_end_due removes it.
static bool in_force(const Ban& ban) { return ban.until == 0 || clock_now() < ban.until; }

// The result points into the list, so it must not be kept across an add, a removal or an ending.
const Ban* ban_on_address(const Ipv4Address& ip) {
    for (const Ban& ban : ban_list.bans)
        if (ban.kind == BanKind::Ip && in_force(ban) && cidr_contains(ban.network, ip.bytes)) return &ban;
    return nullptr;
}

static bool ban_matches_login(const Ban& ban, const MacAddress& mac, const Nickname& nickname,
                              const ProductCode& code) {
    switch (ban.kind) {
    case BanKind::Mac: return memcmp(ban.mac.bytes, mac.bytes, sizeof mac.bytes) == 0;
    case BanKind::Nick:
        // Lengths are compared first, so a ban on "Bob" does not catch "Bobby". The bytes must
        // then match exactly, upper and lower case included.
        return field_text_length(nickname.bytes, NICKNAME_SIZE) == ban.value.size() &&
               memcmp(nickname.bytes, ban.value.data(), ban.value.size()) == 0;
    case BanKind::Code:
        return field_text_length(code.bytes, PRODUCT_CODE_SIZE) == ban.value.size() &&
               memcmp(code.bytes, ban.value.data(), ban.value.size()) == 0;
    case BanKind::Ip: return false;
    }
    return false;
}

const Ban* ban_on_login(const MacAddress& mac, const Nickname& nickname, const ProductCode& code) {
    for (const Ban& ban : ban_list.bans)
        if (in_force(ban) && ban_matches_login(ban, mac, nickname, code)) return &ban;
    return nullptr;
}

// True when a refusal of the address is to be logged now, noting it.
static bool refusal_log_due(const Ipv4Address& ip, int64_t now) {
    for (RecentRefusal& recent : recent_refusals) {
        if (recent.logged_at == 0 || memcmp(recent.ip.bytes, ip.bytes, sizeof ip.bytes) != 0) continue;
        // A suppressed refusal leaves logged_at alone, so a peer that keeps trying is still logged
        // at intervals: after a line at 100, one at 159 is silent and one at 160 is logged.
        if (now - recent.logged_at < REFUSAL_LOG_INTERVAL_SECONDS) return false;
        recent.logged_at = now;
        return true;
    }
    // An address not in the table takes the next slot in turn, overwriting what was there; after
    // slot 63 comes slot 0.
    recent_refusals[recent_refusal_next] = {ip, now};
    recent_refusal_next = (recent_refusal_next + 1) % REFUSAL_MEMORY;
    return true;
}

void log_address_refused(const Ipv4Address& ip, const Ban& ban) {
    if (!refusal_log_due(ip, clock_now())) return;
    const uint8_t* a = ip.bytes;
    log_event("Refused Connection from %u.%u.%u.%u: banned (%s).\n", a[0], a[1], a[2], a[3], ban_name(ban).c_str());
}

void bans_end_due() {
    if (ban_list.next_end == 0) return;
    int64_t now = clock_now();
    if (now < ban_list.next_end) return;
    // Erasing moves the next ban into position i, so i advances only past a ban that stays.
    for (size_t i = 0; i < ban_list.bans.size();) {
        const Ban& ban = ban_list.bans[i];
        if (ban.until == 0 || now < ban.until) {
            ++i;
            continue;
        }
        // Logged before the erase, since ban refers to the element about to go.
        log_event("Ban on %s ended.\n", ban_name(ban).c_str());
        ban_list.bans.erase(ban_list.bans.begin() + static_cast<long>(i));
    }
    // Passes the same now as the loop used, so the table loses the rows whose end has come by the
    // moment the list was judged.
    bans_table_delete_ended(now);
    recompute_next_end();
}
