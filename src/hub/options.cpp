// Parsing of the hub's command line into HubOptions, with one line of
// explanation for anything it refuses.
#include "hub/options.h"
#include "net/address_text.h"

#include "platform/service.h"

#include <cstring>

#ifndef SOLVANTRIX_HUB_VERSION
// Used when the build defines no version of its own. A definition from the build must be a string,
// quotes included, because version_line() joins it to other text.
#define SOLVANTRIX_HUB_VERSION "unknown"
#endif

// Starts both the version line and every error line, so the two name the program alike.
static const char PROGRAM[] = "solvantrix-hub";

// Adjacent literals that the compiler joins into one string. --run-service is accepted by the
// table below but not listed here, since it belongs to the service manager's command line.
static const char USAGE[] =
    "Usage: solvantrix-hub [--listen ADDRESS:PORT] [--proxy-protocol-from CIDR[,CIDR...]]\n"
    "                      [--trust-wide-proxy-networks] [--control PATH]\n"
    "                      [--help] [--version]\n"
    "\n"
    "Matchmaking hub for networked multiplayer games. It works in its working\n"
    "directory (database.db, www/status.xml) and logs one line per event to\n"
    "standard output. SIGINT or SIGTERM shuts it down in order.\n"
    "\n"
    "  --listen ADDRESS:PORT   the IPv4 address and TCP port to listen on\n"
    "                          (default 0.0.0.0:27312; port 0 picks a free port)\n"
    "  --proxy-protocol-from CIDR[,CIDR...]\n"
    "                          the trusted proxies, as IPv4 networks (10.0.0.0/8)\n"
    "                          or addresses: a connection from one of them must\n"
    "                          begin with a PROXY header (version 1 or 2), and the\n"
    "                          header's source address is the player's address\n"
    "  --trust-wide-proxy-networks\n"
    "                          allow a --proxy-protocol-from network wider than a\n"
    "                          /8 (0.0.0.0/0 among them), whose every address may\n"
    "                          then claim to be any player\n"
    "  --control PATH          the operators' control socket (show, kick, ban,\n"
    "                          announce, drain), made at PATH with mode 0660;\n"
    "                          see solvantrix-hub-ctl(1)\n"
    "  --install-service [--name NAME] [--data-dir FOLDER]\n"
    "                          (Windows) install the hub, with the options given,\n"
    "                          as the service NAME (default solvantrix-hub), started\n"
    "                          at boot in FOLDER (default %ProgramData%\\Solvantrix\n"
    "                          Hub\\NAME), which only the service may change; needs\n"
    "                          an administrator\n"
    "  --remove-service [--name NAME]\n"
    "                          (Windows) stop and remove the service NAME\n"
    "  --help                  show this text and exit\n"
    "  --version               show the version and exit\n"
    "\n"
    "Exit status: 0 after an orderly shutdown, 1 when the hub cannot listen\n"
    "(or a service cannot be installed or removed), 2 for a bad command line.\n";

bool cidr_contains(const Ipv4Cidr& cidr, const uint8_t address[4]) {
    uint32_t a = 0, n = 0;
    for (int i = 0; i < 4; ++i) {
        a = a << 8 | address[i];
        n = n << 8 | cidr.network[i];
    }
    // A /0 needs its own case: shifting a 32-bit value by 32 is undefined in C++. Its mask of 0
    // lets every address match 0.0.0.0.
    uint32_t mask = cidr.prefix_length == 0 ? 0 : ~uint32_t{0} << (32 - cidr.prefix_length);
    // Only the address is masked. The network must already have zero host bits, or nothing would
    // ever match it; parse_cidr() refuses text that breaks this rule.
    return (a & mask) == n;
}

int listen_backlog_for(const HubOptions& options) {
    return options.trusted_proxies.empty() ? LISTEN_BACKLOG : PROXIED_LISTEN_BACKLOG;
}

// Adds the quotes and nothing else; the text itself goes in unescaped.
static std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Parses into locals first, so the options change only once the whole value has proved good.
static std::string apply_listen(const std::string& value, ParsedCommandLine& parsed) {
    uint16_t port = 0;
    uint8_t address[4];
    if (!parse_ipv4_endpoint(value, address, port))
        return "--listen: " + quoted(value) +
               " is not ADDRESS:PORT, an IPv4 address and a port from 0 to 65535 (e.g. 0.0.0.0:27312)";
    memcpy(parsed.options.listen_address, address, 4);
    parsed.options.listen_port = port;
    // Recorded as one "--option=value" word whichever way the user wrote it, so the installed
    // service's command line has a single form to carry.
    parsed.hub_words.push_back("--listen=" + value);
    return "";
}

// One network, "a.b.c.d/len" or a single address "a.b.c.d".
static std::string parse_cidr(const std::string& text, Ipv4Cidr& cidr) {
    if (!parse_ipv4_cidr(text, cidr.network, cidr.prefix_length))
        return "--proxy-protocol-from: " + quoted(text) +
               " is not an IPv4 network such as 10.0.0.0/8 or an IPv4 address";
    const uint32_t length = cidr.prefix_length;
    // The mask is applied to a copy, so the network as typed stays available for the comparison
    // below.
    Ipv4Cidr masked = cidr;
    uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
    for (int i = 0; i < 4; ++i) masked.network[i] &= static_cast<uint8_t>(mask >> (24 - 8 * i));
    // 10.0.0.1/8 is most likely a typing mistake; trusting more than was
    // meant is the one mistake a trust list must not make quietly.
    if (memcmp(masked.network, cidr.network, 4) != 0)
        return "--proxy-protocol-from: " + quoted(text) + " has bits set past its prefix length";
    return "";
}

bool ipv4_from_text(const std::string& text, uint8_t out[4]) { return parse_ipv4(text, out); }

bool ipv4_cidr_from_text(const std::string& text, Ipv4Cidr& cidr) { return parse_cidr(text, cidr).empty(); }

// Appends to the list, so repeated options add up instead of replacing each other. Networks stored
// before a bad item do no harm: parse_command_line() then returns a fresh refused result and drops
// this one.
static std::string apply_proxy_protocol_from(const std::string& value, ParsedCommandLine& parsed) {
    parsed.hub_words.push_back("--proxy-protocol-from=" + value);
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        Ipv4Cidr cidr{};
        std::string problem = parse_cidr(item, cidr);
        if (!problem.empty()) return problem;
        parsed.options.trusted_proxies.push_back(cidr);
        if (comma == std::string::npos) return "";
        start = comma + 1;
    }
}

static std::string apply_trust_wide(const std::string&, ParsedCommandLine& parsed) {
    parsed.hub_words.push_back("--trust-wide-proxy-networks");
    // Only a flag here; the widths are checked after the last word, so this option may stand
    // before or after the networks it allows.
    parsed.trust_wide_proxy_networks = true;
    return "";
}

static std::string apply_control(const std::string& value, ParsedCommandLine& parsed) {
    // Reached by "--control=" or an empty next word. An empty control_path means no control
    // socket, so accepting it would silently turn off what was asked for.
    if (value.empty()) return "--control needs a path";
    parsed.options.control_path = value;
    parsed.hub_words.push_back("--control=" + value);
    return "";
}

static std::string apply_help(const std::string&, ParsedCommandLine& parsed) {
    // Overwrites whatever action was set, and the other options leave ShowHelp alone, so help wins
    // in any order. Parsing still goes on, and a bad word after --help is refused.
    parsed.action = CommandAction::ShowHelp;
    return "";
}

static std::string apply_version(const std::string&, ParsedCommandLine& parsed) {
    // Replaces a service action but not help, so "--help --version" and "--version --help" both
    // show the help.
    if (parsed.action != CommandAction::ShowHelp) parsed.action = CommandAction::ShowVersion;
    return "";
}

// A service action replaces running the hub, once; --help and --version
// still win over it.
static std::string apply_service_action(const char* option, CommandAction action, ParsedCommandLine& parsed) {
    if (!service_supported())
        return std::string(option) + ": services are for Windows; here systemd runs the hub";
    // Catches two different service options; the same one given twice is already stopped by the
    // seen check in parse_command_line().
    if (parsed.action == CommandAction::InstallService || parsed.action == CommandAction::RemoveService ||
        parsed.action == CommandAction::RunService)
        return std::string(option) + " cannot go with another service option";
    // Any action other than RunHub at this point is help or version, which must stay.
    if (parsed.action == CommandAction::RunHub) parsed.action = action;
    return "";
}

static std::string apply_install_service(const std::string&, ParsedCommandLine& parsed) {
    return apply_service_action("--install-service", CommandAction::InstallService, parsed);
}

static std::string apply_remove_service(const std::string&, ParsedCommandLine& parsed) {
    return apply_service_action("--remove-service", CommandAction::RemoveService, parsed);
}

static std::string apply_run_service(const std::string&, ParsedCommandLine& parsed) {
    return apply_service_action("--run-service", CommandAction::RunService, parsed);
}

// A path the service's command line can quote: no quote in it, and no
// backslash at its end (which would escape the closing quote).
static std::string apply_data_dir(const std::string& value, ParsedCommandLine& parsed) {
    // The empty test has to come first, because back() on an empty string is undefined.
    if (value.empty() || value.find('"') != std::string::npos || value.back() == '\\')
        return "--data-dir: " + quoted(value) + " is not a folder without quotes or a trailing backslash";
    parsed.service_data_dir = value;
    return "";
}

// The name is also the log file's, so only letters, digits, '-' and '_'.
static std::string apply_name(const std::string& value, ParsedCommandLine& parsed) {
    // The length limit is checked once here; the loop can then only turn the result false, never
    // back to true.
    bool plain = !value.empty() && value.size() <= 64;
    for (char c : value)
        plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    if (!plain) return "--name: " + quoted(value) + " is not 1 to 64 letters, digits, '-' or '_'";
    parsed.service_name = value;
    // Kept apart from the name itself, since a user may give the default name explicitly and
    // comparing names would not show that.
    parsed.service_name_given = true;
    return "";
}

// What parse_command_line() needs to know of an option before calling apply. A row that takes no
// value gets an empty string. Repeatable rows are those where a second use adds to a list or
// changes nothing.
struct OptionRow {
    const char* name;
    bool takes_value;
    bool repeatable;
    // Applies the option; returns "" or the problem.
    std::string (*apply)(const std::string& value, ParsedCommandLine& parsed);
};

// One row per option; a new option is one more row and one more function.
static const OptionRow OPTIONS[] = {
    {"--listen", true, false, apply_listen},
    {"--proxy-protocol-from", true, true, apply_proxy_protocol_from},
    {"--trust-wide-proxy-networks", false, false, apply_trust_wide},
    {"--control", true, false, apply_control},
    {"--help", false, true, apply_help},
    {"--version", false, true, apply_version},
    {"--install-service", false, false, apply_install_service},
    {"--remove-service", false, false, apply_remove_service},
    {"--run-service", false, false, apply_run_service},
    {"--name", true, false, apply_name},
    {"--data-dir", true, false, apply_data_dir},
};
// Sizes the seen array in parse_command_line(), so a new row gets its own flag without further
// change.
constexpr size_t OPTION_COUNT = sizeof OPTIONS / sizeof OPTIONS[0];

// Matches whole names only: "--lis" is not taken as short for "--listen".
static const OptionRow* find_option(const std::string& name) {
    for (const OptionRow& option : OPTIONS)
        if (name == option.name) return &option;
    return nullptr;
}

// Starts from a default result, so nothing parsed before the problem is passed on with the
// refusal.
static ParsedCommandLine refused(const std::string& problem) {
    ParsedCommandLine parsed;
    parsed.action = CommandAction::Refuse;
    parsed.problem = problem;
    return parsed;
}

// Every address of a trusted network may say which player it carries, so a
// network wider than a /8 (up to every address there is) is far more often
// a mistake than a fleet of proxies; it takes a second option to mean it.
static ParsedCommandLine checked_trust(const ParsedCommandLine& parsed) {
    if (parsed.trust_wide_proxy_networks) return parsed;
    for (const Ipv4Cidr& cidr : parsed.options.trusted_proxies) {
        // A /8 passes and a /7 does not; the first network that is too wide is the one named in
        // the message.
        if (cidr.prefix_length >= MIN_TRUSTED_PREFIX) continue;
        const uint8_t* n = cidr.network;
        return refused("--proxy-protocol-from: '" + std::to_string(n[0]) + "." + std::to_string(n[1]) + "." +
                       std::to_string(n[2]) + "." + std::to_string(n[3]) + "/" + std::to_string(cidr.prefix_length) +
                       "' is wider than a /8, and every address in it could claim to be any player; add "
                       "--trust-wide-proxy-networks if that is meant");
    }
    return parsed;
}

// --name belongs to a service action, and removing takes nothing else.
static ParsedCommandLine checked_service_options(const ParsedCommandLine& parsed) {
    bool named = parsed.service_name_given;
    bool service = parsed.action == CommandAction::InstallService || parsed.action == CommandAction::RemoveService ||
                   parsed.action == CommandAction::RunService;
    if (named && !service && parsed.action == CommandAction::RunHub)
        return refused("--name goes with --install-service or --remove-service");
    // Each hub option that is accepted leaves a word in hub_words, so an empty list proves that
    // none was given. --data-dir leaves no word and is caught by the next check.
    if (parsed.action == CommandAction::RemoveService && !parsed.hub_words.empty())
        return refused("--remove-service takes no other option than --name");
    bool installing = parsed.action == CommandAction::InstallService || parsed.action == CommandAction::RunService;
    if (!parsed.service_data_dir.empty() && !installing) return refused("--data-dir goes with --install-service");
    // The service's command line carries the options as words of their own.
    const std::string& control = parsed.options.control_path;
    // Needed only when installing, as that is when the path is written into a command line; a hub
    // run directly gets its path as one argument and may have spaces in it.
    if (parsed.action == CommandAction::InstallService && control.find_first_of(" \t\"") != std::string::npos)
        return refused("--control: " + quoted(control) +
                       " holds a space or a quote, which a service's command line cannot carry");
    return parsed;
}

// Applies the words from left to right and stops at the first problem. Rules that involve several
// options are checked only after the loop, so the order of the words does not matter to them.
ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
    ParsedCommandLine parsed;
    bool seen[OPTION_COUNT] = {};
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // Only the first '=' separates, so "--control=/run/a=b" gives the value "/run/a=b". With
        // no '=' the position is npos and substr() takes the whole word as the name.
        size_t equals = word.find('=');
        std::string name = word.substr(0, equals);
        const OptionRow* option = word.compare(0, 2, "--") == 0 ? find_option(name) : nullptr;
        if (!option) {
            if (word.compare(0, 1, "-") == 0) return refused("unknown option " + quoted(name) + " (see --help)");
            return refused("unexpected argument " + quoted(word) + " (see --help)");
        }
        // The row's place in the table is also its place in seen.
        size_t index = static_cast<size_t>(option - OPTIONS);
        if (seen[index] && !option->repeatable) return refused(name + " given twice");
        seen[index] = true;
        std::string value;
        if (equals != std::string::npos) {
            // Refuses "--help=" as well, since it is the '=' that counts and not whether text
            // follows it.
            if (!option->takes_value) return refused(name + " takes no value");
            value = word.substr(equals + 1);
        } else if (option->takes_value) {
            if (i + 1 >= argc) return refused(name + " needs a value (see --help)");
            // Takes the next word whatever it looks like, so "--control --help" makes "--help" the
            // path. Advancing i keeps that word from being read as an option.
            value = argv[++i];
        }
        std::string problem = option->apply(value, parsed);
        if (!problem.empty()) return refused(problem);
    }
    ParsedCommandLine trusted = checked_trust(parsed);
    // No apply function sets Refuse, so finding it here means checked_trust() refused. Otherwise
    // its result is an unchanged copy, and parsed can go on to the next check.
    if (trusted.action == CommandAction::Refuse) return trusted;
    return checked_service_options(parsed);
}

const char* usage_text() { return USAGE; }

std::string version_line() { return std::string(PROGRAM) + " " + SOLVANTRIX_HUB_VERSION + "\n"; }

// Adds the line end itself, so the problem must come without one to remain a single line.
std::string error_line(const std::string& problem) { return std::string(PROGRAM) + ": " + problem + "\n"; }
