// The operators' commands: one line in, a reply out. The parser is a pure
// function of the line, so it is tested and fuzzed alone; running a command
// acts on the registry, the bans and the log.
#pragma once

#include <cstdint>
#include <string>

enum class ControlVerb {
    Refused,  // problem says why
    Help,
    Quit,
    ShowInfo,
    ShowUsers,  // argument: a product code, or empty for every user
    ShowGames,
    ShowBans,
    Kick,       // argument: an address, a MAC or a nickname; target_is_nick when quoted
    BanAdd,     // kind, argument; duration_seconds 0 for ever; text: the reason
    BanDel,     // kind, argument
    Announce,   // text
    Drain,      // on
};

struct ControlCommand {
    ControlVerb verb = ControlVerb::Refused;
    std::string problem;
    std::string kind;
    std::string argument;
    bool argument_quoted = false;
    int64_t duration_seconds = 0;
    std::string text;
    bool on = false;
};

// The longest announcement: the text of one broadcast packet.
constexpr size_t ANNOUNCE_MAX = 63;
// The longest ban: one hundred years.
constexpr int64_t BAN_DURATION_MAX_SECONDS = int64_t{100} * 365 * 24 * 3600;

// Reads one command line (without its line end). Never touches anything.
ControlCommand parse_control_command(const std::string& line);
// Runs a parsed command for the peer named (for the log) and returns its
// reply: lines, each ending in \n, then an empty line. A refused command
// gets one line that says what was wrong.
std::string run_control_command(const ControlCommand& command, const std::string& peer);
