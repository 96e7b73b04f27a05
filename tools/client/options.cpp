// The client's command line: options with their defaults, and the command.
#include "client.h"
#include "net/address_text.h"

#include "platform/client_io.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

// Turns the command line into a ClientOptions and holds the help text. parse_options first sets
// the defaults, then lets getopt_long hand each option to apply_option, and last reads the command
// with its group name. Each step returns an empty string or a complaint, and the first complaint
// ends the parse, leaving the options partly filled. The limits and defaults are written out again
// in the help text and the messages, so a change to one must be made in all.
std::string usage_text() {
    return "Usage: solvantrix-client [OPTION]... scan\n"
           "       solvantrix-client [OPTION]... join GROUP\n"
           "       solvantrix-client [OPTION]... chat GROUP\n"
           "Talks to a Solvantrix hub over its client protocol.\n"
           "\n"
           "Commands:\n"
           "  scan          log in, print the groups of the game with their hosts, exit\n"
           "  join GROUP    log in, join GROUP, print its members and its host, exit\n"
           "  chat GROUP    log in, join GROUP and stay: print every packet that arrives,\n"
           "                send each line of standard input as a chat message (at most\n"
           "                63 bytes), leave at end of input or on Ctrl-C\n"
           "\n"
           "Options:\n"
           "  -a, --address HOST   the hub's address (default 127.0.0.1)\n"
           "  -p, --port PORT      the hub's TCP port (default 27312)\n"
           "  -s, --source ADDR    local IPv4 address to connect from (default: any)\n"
           "  -m, --mac MAC        MAC address to log in with, as 02:00:7F:00:00:01\n"
           "                       (default: 02:00 and the four bytes of the local address)\n"
           "  -n, --nickname NAME  nickname, 1 to 128 bytes (default: player)\n"
           "  -c, --code CODE      product code, 9 of A-Z and 0-9 (default: ABCD12345)\n"
           "  -t, --timeout SECS   how long scan and join wait for the hub (default: 5)\n"
           "  -i, --ping SECS      seconds between keep-alive pings (default: 5, at most 14)\n"
           "  -h, --help           print this help and exit\n"
           "\n"
           "GROUP is 1 to 8 letters and digits; names are case sensitive.\n"
           "Lines printed: \"group NAME, host MAC\", \"end of scan: N groups\",\n"
           "\"peer NICK (MAC: MAC - IP: ADDR)\", \"host MAC\", \"left ADDR (NICK)\",\n"
           "\"chat NICK: TEXT\" and \"hub: TEXT\" for the hub's own message.\n"
           "\n"
           "Exit status: 0 on success; 1 when the hub cannot be reached, closes the\n"
           "connection or does not answer in time; 2 for a bad command line.\n";
}

MacAddress mac_for_address(const Ipv4Address& ip) {
    return MacAddress{{0x02, 0x00, ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}};
}

// The hub refuses a login with one of these two addresses.
static bool mac_usable(const MacAddress& mac) {
    // Both flags start true and a single differing byte clears them for good, so only an address
    // made entirely of 00 or of FF is refused.
    bool all_zero = true, all_ones = true;
    for (uint8_t b : mac.bytes) {
        all_zero = all_zero && b == 0x00;
        all_ones = all_ones && b == 0xFF;
    }
    return !all_zero && !all_ones;
}

// Plain ranges rather than isalnum, whose answer depends on the locale and which must not be given
// negative char values.
static bool is_upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
static bool is_letter_or_digit(char c) {
    return is_upper_or_digit(c) || (c >= 'a' && c <= 'z');
}

static bool parse_seconds(const char* text, double low, double high, double& out) {
    // strtod reports overflow through errno but never clears it, so an old error would make a good
    // number look bad.
    errno = 0;
    char* end = nullptr;
    double value = strtod(text, &end);
    // Refuses text without a number, trailing characters as in "5s", and "inf" or "nan". The last
    // matters because NaN compares false with both bounds and would pass the range check below.
    if (errno != 0 || end == text || *end != 0 || !std::isfinite(value)) return false;
    if (value < low || value > high) return false;
    out = value;
    return true;
}

// The hub's port, 1 to 65535, read as every program of the hub reads it.
static bool parse_hub_port(const char* text, uint16_t& port) {
    uint16_t parsed = 0;
    // Parsed into a local first, so a refused value leaves the caller's port as it was.
    if (!parse_port(text, parsed) || parsed == 0) return false;
    port = parsed;
    return true;
}

template <typename Field>
static void set_text(Field& field, const std::string& text) {
    // Clearing first keeps the end of an earlier value from showing: "bob" after the default
    // "player" would otherwise read "bobyer". The copy has no bound of its own, so callers must
    // check the length beforehand.
    memset(field.bytes, 0, sizeof field.bytes);
    memcpy(field.bytes, text.data(), text.size());
}

// Checks one option's value and stores it. Returns the complaint, or "".
static std::string apply_option(int option, const char* value, ClientOptions& o) {
    std::string v = value ? value : "";
    switch (option) {
    case 'a':
        if (v.empty()) return "the hub address is empty";
        o.address = v;
        return "";
    case 'p':
        if (!parse_hub_port(value, o.port)) return "bad port '" + v + "': give a number from 1 to 65535";
        return "";
    case 's': {
        uint8_t parsed[4];
        // The four bytes serve only as a check; the address is kept as text.
        if (!parse_ipv4(v, parsed)) return "bad source address '" + v + "': give an IPv4 address";
        o.source = v;
        return "";
    }
    case 'm':
        // The bytes go straight into the options, but mac_given is set only once both checks have
        // passed.
        if (!parse_mac(v, o.mac.bytes)) return "bad MAC address '" + v + "': give six hex bytes as 02:00:7F:00:00:01";
        if (!mac_usable(o.mac)) return "the hub refuses the MAC address " + v;
        o.mac_given = true;
        return "";
    case 'n':
        // A nickname of the full 128 bytes is allowed and then has no terminating zero, so readers
        // of the field must go by its size.
        if (v.empty() || v.size() > NICKNAME_SIZE) return "the nickname must be 1 to 128 bytes long";
        set_text(o.nickname, v);
        return "";
    case 'c':
        // The exact length makes the copy fill the whole field and keeps it within bounds.
        if (v.size() != PRODUCT_CODE_SIZE) return "bad product code '" + v + "': give 9 of A-Z and 0-9";
        for (char c : v)
            if (!is_upper_or_digit(c)) return "bad product code '" + v + "': give 9 of A-Z and 0-9";
        set_text(o.code, v);
        return "";
    case 't':
        if (!parse_seconds(value, 0.001, 3600, o.timeout_seconds))
            return "bad timeout '" + v + "': give seconds, more than 0";
        return "";
    case 'i':
        // The upper bound keeps pings inside the hub's idle limit; a longer interval could get a
        // quiet client disconnected.
        if (!parse_seconds(value, 0.001, MAX_PING_SECONDS, o.ping_seconds))
            return "bad ping interval '" + v + "': give seconds, more than 0 and at most 14";
        return "";
    default:
        return "unknown option";
    }
}

static std::string parse_group(const std::string& name, GroupName& group) {
    if (name.empty() || name.size() > GROUP_NAME_SIZE) return "bad group name '" + name + "': give 1 to 8 letters and digits";
    for (char c : name)
        if (!is_letter_or_digit(c)) return "bad group name '" + name + "': give 1 to 8 letters and digits";
    set_text(group, name);
    return "";
}

std::string parse_options(int argc, char** argv, ClientOptions& o) {
    static const option LONG_OPTIONS[] = {
        {"address", required_argument, nullptr, 'a'}, {"port", required_argument, nullptr, 'p'},
        {"source", required_argument, nullptr, 's'},  {"mac", required_argument, nullptr, 'm'},
        {"nickname", required_argument, nullptr, 'n'}, {"code", required_argument, nullptr, 'c'},
        {"timeout", required_argument, nullptr, 't'}, {"ping", required_argument, nullptr, 'i'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
    };
    // Drops whatever an earlier call left in the options, so each parse starts from the defaults.
    o = ClientOptions{};
    set_text(o.nickname, "player");
    set_text(o.code, "ABCD12345");
    optind = 0;  // a fresh scan, also when called more than once
    opterr = 0;  // complaints are ours, in one format
    for (;;) {
        // The plus sign stops the scan at the first word that is no option, so options must come
        // before the command: in "scan -p 5" the -p is later reported as an unexpected argument.
        // The colon after it makes a missing value come back as ':' instead of '?'.
        int option = getopt_long(argc, argv, "+:a:p:s:m:n:c:t:i:h", LONG_OPTIONS, nullptr);
        if (option == -1) break;
        if (option == 'h') {
            // Help ends the parse at once and nothing after it is checked, but a bad option before
            // it has already been reported.
            o.command = Command::Help;
            return "";
        }
        // The option was the last word, and optind has moved past it, so the word before optind is
        // the one to name.
        if (option == ':') return std::string("option ") + argv[optind - 1] + " needs a value";
        if (option == '?') {
            // An unknown short option leaves its letter in optopt. An unknown long one leaves 0
            // there, so the whole word is taken from argv.
            std::string name = optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
            return "unknown option " + name;
        }
        // A repeated option overwrites the earlier value, so the last one given counts.
        std::string problem = apply_option(option, optarg, o);
        if (!problem.empty()) return problem;
    }
    // The scan leaves optind at the first word it did not consume, which is the command if there
    // is one.
    if (optind >= argc) return "no command given (scan, join GROUP or chat GROUP)";
    std::string command = argv[optind++];
    if (command == "scan") {
        o.command = Command::Scan;
    } else if (command == "join" || command == "chat") {
        o.command = command == "join" ? Command::Join : Command::Chat;
        if (optind >= argc) return "the " + command + " command needs a group name";
        std::string problem = parse_group(argv[optind++], o.group);
        if (!problem.empty()) return problem;
    } else {
        return "unknown command '" + command + "' (scan, join GROUP or chat GROUP)";
    }
    // Anything left after the command and its group is refused, for instance a second group name
    // or an option placed too late.
    if (optind < argc) return std::string("unexpected argument '") + argv[optind] + "'";
    return "";
}
