// Parsing and running the operators' commands.
#include "hub/control_commands.h"

#include "groups/groups.h"
#include "hub/bans.h"
#include "hub/control.h"
#include "hub/log.h"
#include "hub/options.h"
#include "hub/pending.h"
#include "hub/registry.h"
#include "net/address_text.h"
#include "platform/clock.h"

#include <cstdio>
#include <cstring>
#include <vector>

// Turns one operator line into a ControlCommand, then runs it and returns the reply text.
// parse_control_command cuts the line with split_words and picks a handler by the first word;
// whatever it cannot accept becomes a Refused command that carries its problem.
// run_control_command sends each verb to a function that reads or changes the registry and the ban
// list, and successful changes are logged under the peer's name. Replies end with an empty line,
// except the one to quit, which is empty altogether.
static const char HELP[] =
    "show info\n"
    "show users [CODE]\n"
    "show games\n"
    "show bans\n"
    "kick ADDRESS|MAC|NICKNAME\n"
    "ban add ip CIDR|mac MAC|nick NICKNAME|code CODE [for DURATION] [reason TEXT]\n"
    "ban del ip CIDR|mac MAC|nick NICKNAME|code CODE\n"
    "announce TEXT\n"
    "drain on|off\n"
    "quit\n";

// The line as words, split at spaces. A word in double quotes may hold
// spaces, with \" and \\ inside for a quote and a backslash.
struct Words {
    std::vector<std::string> words;
    std::vector<bool> quoted;
    std::vector<size_t> ends;  // offset in the line just past each word
    // When this is set, the vectors hold just the words before the fault and must not be used.
    std::string problem;
};

// One pass from left to right. For kick "a b" the words are kick and a b, and ends holds 4 and 10,
// the second counted past the closing quote.
static Words split_words(const std::string& line) {
    Words out;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && line[i] == ' ') ++i;
        // Trailing spaces end here, so they add no empty word, and a blank line gives no words at
        // all.
        if (i == line.size()) return out;
        std::string word;
        // A quote opens a quoted word only as its first character; in a"b it is plain text.
        bool quoted = line[i] == '"';
        if (quoted) {
            ++i;
            for (;;) {
                if (i == line.size()) {
                    out.problem = "a quoted word has no closing quote";
                    return out;
                }
                char c = line[i++];
                if (c == '"') break;
                // A backslash before any other character stays in the word. One at the very end of
                // the line is kept too, and the next round reports the missing quote.
                if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) c = line[i++];
                word += c;
            }
            // "ab"cd is refused, not split in two. So each word ends at a space or at the end of
            // the line, which rest_after relies on.
            if (i < line.size() && line[i] != ' ') {
                out.problem = "a closing quote must end its word";
                return out;
            }
        } else {
            while (i < line.size() && line[i] != ' ') word += line[i++];
        }
        // An empty pair of quotes is stored as an empty word, so callers that need a value test
        // for emptiness themselves.
        out.words.push_back(word);
        out.quoted.push_back(quoted);
        out.ends.push_back(i);
    }
}

// A word of the line as a reply shows it: control bytes escaped, so that a
// reply line stays one line whatever the command held.
static std::string shown(const std::string& word) { return escaped(word.data(), word.size()); }

static ControlCommand refused(const std::string& problem) {
    ControlCommand command;
    command.problem = problem;
    return command;
}

static ControlCommand verb_only(ControlVerb verb) {
    ControlCommand command;
    command.verb = verb;
    return command;
}

// The text after the word at index, past the one space that ends it.
static std::string rest_after(const std::string& line, const Words& w, size_t index) {
    // For a last word this lies past the end of the line, and the test below then avoids a substr
    // that would throw. In "announce  hi" it is 9, so the second space stays in the text.
    size_t start = w.ends[index] + 1;
    return start < line.size() ? line.substr(start) : "";
}

// "90", "90s", "15m", "2h", "7d".
static bool parse_duration(const std::string& text, int64_t& seconds) {
    // At most 12 characters keeps the value below 10^12, so the sum in the loop cannot overflow.
    if (text.empty() || text.size() > 12) return false;
    int64_t unit = 1;
    size_t digits = text.size();
    switch (text.back()) {
    case 's': unit = 1; --digits; break;
    case 'm': unit = 60; --digits; break;
    case 'h': unit = 3600; --digits; break;
    case 'd': unit = 86400; --digits; break;
    default: break;
    }
    // A unit alone, such as "m", is no duration.
    if (digits == 0) return false;
    int64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    // Dividing the limit avoids overflow in the product: for days it is 36500, so 36500d passes
    // and 36501d fails. Zero is refused because a duration of 0 in the command means a ban without
    // end.
    if (value == 0 || value > BAN_DURATION_MAX_SECONDS / unit) return false;
    seconds = value * unit;
    return true;
}

static ControlCommand parse_show(const Words& w) {
    const std::string what = w.words.size() > 1 ? w.words[1] : "";
    // The size is tested first because the subtraction is unsigned and would wrap for a bare
    // "show".
    size_t extra = w.words.size() > 2 ? w.words.size() - 2 : 0;
    if (what == "info" && w.words.size() == 2) return verb_only(ControlVerb::ShowInfo);
    if (what == "games" && w.words.size() == 2) return verb_only(ControlVerb::ShowGames);
    if (what == "bans" && w.words.size() == 2) return verb_only(ControlVerb::ShowBans);
    if (what == "users" && extra <= 1) {
        ControlCommand command = verb_only(ControlVerb::ShowUsers);
        // The code is checked in show_users, when the command runs. An empty quoted one lists
        // every user, like no code.
        if (extra == 1) command.argument = w.words[2];
        return command;
    }
    return refused("show takes info, users [CODE], games or bans");
}

// ban add KIND VALUE [for DURATION] [reason TEXT] / ban del KIND VALUE
static ControlCommand parse_ban(const std::string& line, const Words& w) {
    bool add = w.words.size() > 1 && w.words[1] == "add";
    bool del = w.words.size() > 1 && w.words[1] == "del";
    // The count is tested before words 2 and 3 are read, so the order of these conditions matters.
    if ((!add && !del) || w.words.size() < 4 || w.words[2].empty() || w.words[3].empty())
        return refused("ban takes add or del, a kind (ip, mac, nick, code) and a value");
    ControlCommand command = verb_only(add ? ControlVerb::BanAdd : ControlVerb::BanDel);
    // Kind and value are taken as typed; ban_from_text judges them when the command runs.
    command.kind = w.words[2];
    command.argument = w.words[3];
    size_t i = 4;
    // i walks over the optional parts: in "ban add nick bob for 15m reason spam" it goes from 4 to
    // 6 and the duration is 900. For "ban del" both options are skipped, so any fifth word is
    // refused below.
    if (add && i < w.words.size() && w.words[i] == "for" && !w.quoted[i]) {
        if (i + 1 >= w.words.size() || !parse_duration(w.words[i + 1], command.duration_seconds))
            return refused("for takes a duration such as 90s, 15m, 2h or 7d");
        i += 2;
    }
    if (add && i < w.words.size() && w.words[i] == "reason" && !w.quoted[i]) {
        // The reason is the raw rest of the line, so it needs no quotes and must come last:
        // "reason x for 2h" stores "x for 2h".
        command.text = rest_after(line, w, i);
        if (command.text.empty()) return refused("reason takes a text");
        return command;
    }
    if (i < w.words.size()) return refused("unexpected '" + shown(w.words[i]) + "' in ban " + w.words[1]);
    return command;
}

ControlCommand parse_control_command(const std::string& line) {
    Words w = split_words(line);
    // This comes before any look at the words, which are incomplete after a problem.
    if (!w.problem.empty()) return refused(w.problem);
    if (w.words.empty()) return refused("empty command");
    const std::string& verb = w.words[0];
    size_t count = w.words.size();
    if (w.quoted[0]) return refused("unknown command '" + shown(verb) + "' (try help)");
    if (verb == "help" || verb == "quit") {
        if (count > 1) return refused(verb + " takes nothing");
        return verb_only(verb == "help" ? ControlVerb::Help : ControlVerb::Quit);
    }
    if (verb == "show") return parse_show(w);
    if (verb == "ban") return parse_ban(line, w);
    if (verb == "kick") {
        if (count != 2 || w.words[1].empty())
            return refused("kick takes one address, MAC or nickname (in double quotes if it has spaces)");
        ControlCommand command = verb_only(ControlVerb::Kick);
        command.argument = w.words[1];
        // Passed on so that user_matches takes a quoted target as a nickname even if it looks like
        // an address.
        command.argument_quoted = w.quoted[1];
        return command;
    }
    if (verb == "announce") {
        ControlCommand command = verb_only(ControlVerb::Announce);
        // Taken from the line, not from the words, so inner spaces and typed quotes are sent as
        // they are.
        command.text = rest_after(line, w, 0);
        if (command.text.empty()) return refused("announce takes a text");
        // Counts bytes, not characters. The 63 in the message is written out and must change
        // together with ANNOUNCE_MAX.
        if (command.text.size() > ANNOUNCE_MAX)
            return refused("an announcement has at most 63 bytes, this one " + std::to_string(command.text.size()));
        return command;
    }
    if (verb == "drain") {
        if (count == 2 && (w.words[1] == "on" || w.words[1] == "off")) {
            ControlCommand command = verb_only(ControlVerb::Drain);
            command.on = w.words[1] == "on";
            return command;
        }
        return refused("drain takes on or off");
    }
    return refused("unknown command '" + shown(verb) + "' (try help)");
}

// "1970-01-12T13:46:40Z": a calendar second in UTC, computed here so that
// every platform writes the same text.
static std::string utc_text(int64_t seconds) {
    // Division truncates toward zero, so a time before 1970 needs the correction below: -1 gives
    // day 0 and rest -1, which become day -1 and rest 86399.
    int64_t days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
    int64_t z = days + 719468;
    // The subtraction for negative z makes the truncating division round down, which keeps
    // day_of_era from 0 to 146096.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t day_of_era = z - era * 146097;
    // For 1000000 seconds, days is 11, z 719479, era 4 and day_of_era 135091; this gives year 369
    // of the era, and day_of_year is then 317.
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0, which puts the leap day at the end of the year. Day 317 gives
    // mp 10, so day 12 of month 1.
    int64_t mp = (5 * day_of_year + 2) / 153;
    int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began the March before, hence the added one:
    // 369 + 1600 + 1 is 1970.
    int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    char text[128];
    snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
             static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
             static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}

static std::string error_reply(const std::string& problem) { return "error: " + problem + "\n\n"; }

static std::string ip_text(const Ipv4Address& ip) {
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
    return text;
}

static std::string version_text() {
    std::string line = version_line();  // "solvantrix-hub 1.0\n"
    size_t space = line.find(' ');
    // Drops everything through the first space and the final newline. The sample line has 19 bytes
    // with its space at 14, so 3 bytes from 15 remain: "1.0".
    return line.substr(space + 1, line.size() - space - 2);
}

static uint32_t game_count() {
    uint32_t count = 0;
    for (Game* g = registry.games; g; g = g->list_next) ++count;
    return count;
}

static std::string show_info() {
    std::string out;
    out += "version: " + version_text() + "\n";
    out += "uptime: " + std::to_string(clock_now() - control.started_at) + "\n";
    out += "users: " + std::to_string(registry.user_count) + "\n";
    out += "games: " + std::to_string(game_count()) + "\n";
    out += "pending: " + std::to_string(pending.count) + "\n";
    out += std::string("draining: ") + (registry.draining ? "yes" : "no") + "\n";
    out += "bans: " + std::to_string(ban_list.bans.size()) + "\n";
    return out + "\n";
}

static std::string show_users(const std::string& code) {
    if (!code.empty() && (code.size() > PRODUCT_CODE_SIZE || code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") != std::string::npos))
        return error_reply("not a product code (1 to 9 of A-Z and 0-9): " + shown(code));
    std::string out = "# nickname\tmac\taddress\tgame\tgroup\tsince\n";
    for (User* u = registry.users; u; u = u->list_next) {
        // With a code given, users without a game are left out. The allowed characters include no
        // backslash, so an escaped control byte never matches.
        if (!code.empty() && (!u->game || escaped(u->game->product_code) != code)) continue;
        // A user without a game has not logged in, so the nickname, MAC and game columns show "-".
        bool in = u->game != nullptr;
        const std::string fields[] = {
            in ? escaped(u->nickname.bytes, NICKNAME_SIZE) : "-",
            in ? mac_text(u->mac.bytes) : "-",
            ip_text(u->ip),
            in ? escaped(u->game->product_code) : "-",
            u->group ? escaped(u->group->name) : "-",
            utc_text(u->connected_at),
        };
        for (const std::string& field : fields) {
            out += field;
            // Finds the last column by address, which works only while field is a reference into
            // the array. A new column needs the 5 and the heading changed too.
            out += &field == &fields[5] ? '\n' : '\t';
        }
    }
    return out + "\n";
}

static std::string show_games() {
    std::string out = "# game\tplayers\tgroups\n";
    for (Game* g = registry.games; g; g = g->list_next)
        out += escaped(g->product_code) + "\t" + std::to_string(g->player_count) + "\t" +
               std::to_string(g->group_count) + "\n";
    return out + "\n";
}

static std::string until_text(int64_t until) { return until == 0 ? "never" : utc_text(until); }

static std::string show_bans() {
    std::string out = "# kind\tvalue\tuntil\treason\n";
    for (const Ban& ban : ban_list.bans) {
        std::string name = ban_name(ban);
        // Turns the space after the kind into the column break. Later spaces, as in a nickname,
        // stay.
        name[name.find(' ')] = '\t';
        out += name + "\t" + until_text(ban.until) + "\t" + shown(ban.reason) + "\n";
    }
    return out + "\n";
}

// Tries the target as an address, then as a MAC, then as a nickname, and the first form that
// parses decides. The address test stands before the game test, so a connection that has not
// logged in can be kicked by address only.
static bool user_matches(const User* u, const ControlCommand& command) {
    const std::string& target = command.argument;
    Ipv4Address ip{};
    MacAddress mac{};
    if (!command.argument_quoted && ipv4_from_text(target, ip.bytes))
        return memcmp(u->ip.bytes, ip.bytes, sizeof ip.bytes) == 0;
    if (!u->game) return false;
    if (!command.argument_quoted && parse_mac(target, mac.bytes))
        return memcmp(u->mac.bytes, mac.bytes, sizeof mac.bytes) == 0;
    // Equal lengths make this an exact match, so "bob" does not name "bobby", and keep memcmp
    // inside the nickname field.
    return field_text_length(u->nickname.bytes, NICKNAME_SIZE) == target.size() &&
           memcmp(u->nickname.bytes, target.data(), target.size()) == 0;
}

// Every user the target names is dropped through the normal drop, each
// after the line that says an operator did it.
static std::string kick(const ControlCommand& command, const std::string& peer) {
    // Collected first because drop_user takes users off the list this walk follows.
    std::vector<User*> targets;
    for (User* u = registry.users; u; u = u->list_next)
        if (user_matches(u, command)) targets.push_back(u);
    if (targets.empty()) return error_reply("no user is " + shown(command.argument));
    std::string out;
    for (User* u : targets) {
        // Built before the drop, while the record can still be read. Without a login there is no
        // nickname or MAC to show, so the address alone names the user.
        std::string tag = u->game ? user_tag(u) : ip_text(u->ip);
        log_event("Operator %s kicked %s.\n", peer.c_str(), tag.c_str());
        out += "Kicked " + tag + ".\n";
        drop_user(u);
    }
    return out + "\n";
}

static std::string ban_add(const ControlCommand& command, const std::string& peer) {
    Ban ban;
    std::string problem = ban_from_text(command.kind, command.argument, ban);
    if (!problem.empty()) return error_reply(problem);
    // The relative duration becomes a fixed end time: 15m at 1000000 stores 1000900, shown as
    // 1970-01-12T14:01:40Z.
    ban.until = command.duration_seconds ? clock_now() + command.duration_seconds : 0;
    ban.reason = command.text;
    // A refusal here returns before the log line, so the log names only bans that were added.
    problem = bans_add(ban);
    if (!problem.empty()) return error_reply(problem);
    std::string until = ban.until ? " until " + utc_text(ban.until) : "";
    std::string reason = ban.reason.empty() ? "" : ": " + shown(ban.reason);
    log_event("Operator %s banned %s%s%s.\n", peer.c_str(), ban_name(ban).c_str(), until.c_str(), reason.c_str());
    return "Banned " + ban_name(ban) + until + ".\n\n";
}

static std::string ban_del(const ControlCommand& command, const std::string& peer) {
    Ban ban;
    std::string problem = ban_from_text(command.kind, command.argument, ban);
    // Runs only if the text was understood, so the one test below reports either failure. The ban
    // is looked up by kind and value; its end and reason play no part.
    if (problem.empty()) problem = bans_remove(ban.kind, ban.value);
    if (!problem.empty()) return error_reply(problem);
    log_event("Operator %s lifted the ban on %s.\n", peer.c_str(), ban_name(ban).c_str());
    return "Lifted the ban on " + ban_name(ban) + ".\n\n";
}

// The hub's broadcast, the packet of the shutdown notice, to every member of
// every group.
static std::string announce(const ControlCommand& command, const std::string& peer) {
    // Counts group members only, since users outside a group do not get the broadcast.
    int count = 0;
    for (User* u = registry.users; u; u = u->list_next)
        if (u->group) ++count;
    relay_chat(nullptr, command.text.c_str());
    log_event("Operator %s announced \"%s\" to %d players.\n", peer.c_str(), shown(command.text).c_str(), count);
    return "Announced to " + std::to_string(count) + " players.\n\n";
}

static std::string drain(const ControlCommand& command, const std::string& peer) {
    // Setting the state it already has is no error and gives the same reply.
    registry.draining = command.on;
    const char* state = command.on ? "on" : "off";
    log_event("Operator %s turned draining %s.\n", peer.c_str(), state);
    return std::string("Draining is ") + state + ".\n\n";
}

std::string run_control_command(const ControlCommand& command, const std::string& peer) {
    switch (command.verb) {
    case ControlVerb::Refused: return error_reply(command.problem);
    case ControlVerb::Help: return std::string(HELP) + "\n";
    // The one reply without a closing empty line, so a caller can tell it from all others.
    case ControlVerb::Quit: return "";
    case ControlVerb::ShowInfo: return show_info();
    case ControlVerb::ShowUsers: return show_users(command.argument);
    case ControlVerb::ShowGames: return show_games();
    case ControlVerb::ShowBans: return show_bans();
    case ControlVerb::Kick: return kick(command, peer);
    case ControlVerb::BanAdd: return ban_add(command, peer);
    case ControlVerb::BanDel: return ban_del(command, peer);
    case ControlVerb::Announce: return announce(command, peer);
    case ControlVerb::Drain: return drain(command, peer);
    }
    // Reached only by a value outside the enum, since every verb returns above; a new verb needs
    // its own case.
    return error_reply("unknown command");
}
